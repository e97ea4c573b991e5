/*
 * Runs the file manager against real servers on loopback: a plain-HTTP server that answers from a
 * table, and an OpenSSL one for the TLS checks. Most tests share a fixture that pairs the table
 * server with a manager over a fresh cache directory. They set answers, call FetchFile and then
 * look at the returned path or error text, at the files left in the cache and at the count of
 * GETs. The count tells a cache hit from a download, and the listing exposes temporary files that
 * a failure left behind.
 */
#include "common/pkg/service/filemanager/filemanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/pkg/util/util.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/openssl_server.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

extern char** environ;

namespace nuvra::filemanager {
namespace {

using testutil::ReadFile;

namespace sfs = std::filesystem;

// Files served from a table; every GET is counted by path.
class FileServer {
 public:
  // One catch-all handler looks the path up at request time, so a test can change answers while
  // the server runs. It runs on the server's threads, hence the lock. Url and Name need port_,
  // which is known once ServeOnLoopback returns.
  FileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so a request answered with 404 counts too.
      ++gets_[req.path];
      // Overwritten by each request: after a fetch that also asks for the companion, this holds
      // the header of the companion's request.
      auth_ = req.get_header_value("Authorization");
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  // The handler uses mu_ and the maps, which are destroyed before server_ because they are
  // declared after it. Waiting for the serving task here keeps them alive until it has ended.
  ~FileServer() {
    server_.stop();
    serving_.wait();
  }
  void Set(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {status, std::move(body)};
  }
  // A path that was never requested yields 0, as the lookup inserts a zero count.
  int Gets(const std::string& path) {
    std::lock_guard lock(mu_);
    return gets_[path];
  }
  std::string Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Name(const std::string& path) const {
    return "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::future<bool> serving_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;  // guarded by mu_
  std::map<std::string, int> gets_;                           // guarded by mu_
  std::string auth_;                                          // guarded by mu_
};

// Member order matters: destruction runs from fm_ up to srv_, so the manager is gone before its
// directory is removed and before the server stops.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a path at this point. The directory comes into being with the first download that is
    // answered with 200.
    dir_ = sfs::path(tmp_.path()) / "storage";
    Options o;
    o.StoragePath = dir_.string();
    o.RequestTimeout = Duration{30 * Duration::kSecond};
    auto fm = NewFileManager(o);
    ASSERT_TRUE(fm);
    fm_ = *fm;
  }
  // Every file below the cache directory, relative to it.
  std::vector<std::string> Files() const {
    // A listing that fails counts as no files, so tests of refused downloads need no cache
    // directory.
    auto list = util::ListDir(dir_.string());
    return list ? *list : std::vector<std::string>{};
  }
  // Plain-HTTP downloads sit one level down, in "http:", while HTTPS ones start directly at dir_.
  std::string PlainPath(const std::string& name) const { return (dir_ / "http:" / name).string(); }

  FileServer srv_;
  testutil::TempDir tmp_{"nuvra-fm"};
  sfs::path dir_;
  std::shared_ptr<FileManager> fm_;  // goes first, closing its kept connections
};

const std::string kData = "kubelet binaries";
// Must stay below kData: globals of one source file are initialised in order, and the digest needs
// the finished string.
const std::string kDataSum = util::ChecksumSha256(kData);

TEST_F(FileManagerTest, DownloadsVerifiesAndKeepsTheCompanion) {
  srv_.Set("/r/a.tgz", kData);
  // The usual checksum line of digest and file name; only the first field is compared, but the
  // companion is cached with its full text.
  srv_.Set("/r/a.tgz.sha256", kDataSum + "  a.tgz\n");
  auto path = fm_->FetchFile(srv_.Url("/r/a.tgz"), nullptr);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, PlainPath(srv_.Name("/r/a.tgz")));
  EXPECT_EQ(ReadFile(*path), kData);
  EXPECT_EQ(ReadFile(*path + ".sha256"), kDataSum + "  a.tgz\n");
  // The file and its companion; a temporary file left behind would make it three.
  EXPECT_EQ(Files().size(), 2u);

  // A present file is trusted: no new request even though the server changed.
  srv_.Set("/r/a.tgz", "other");
  auto again = fm_->FetchFile(srv_.Url("/r/a.tgz"), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadFile(*again), kData);
  EXPECT_EQ(srv_.Gets("/r/a.tgz"), 1);
}

// A C path ends at its first NUL byte: a URL holding one must fail, never be
// answered with (or written over) the cached file of its prefix.
TEST_F(FileManagerTest, NulByteInTheUrlIsRefused) {
  srv_.Set("/r/a.tgz", kData);
  ASSERT_TRUE(fm_->FetchFile(srv_.Url("/r/a.tgz"), nullptr));
  // The NUL is appended as a counted string, because a literal converted from a C string would end
  // at it.
  auto path = fm_->FetchFile(srv_.Url("/r/a.tgz") + std::string(1, '\0') + "x", nullptr);
  ASSERT_FALSE(path) << *path;
  EXPECT_NE(path.error().text().find("invalid argument"), std::string::npos);
  EXPECT_EQ(ReadFile(PlainPath(srv_.Name("/r/a.tgz"))), kData);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(srv_.Gets("/r/a.tgz"), 1);
}

TEST_F(FileManagerTest, MissingCompanionMeansNoCheck) {
  srv_.Set("/r/b.bin", kData);
  Credentials creds{"user", "pass"};
  auto path = fm_->FetchFile(srv_.Url("/r/b.bin"), &creds);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(ReadFile(*path), kData);
  EXPECT_EQ(Files(), (std::vector<std::string>{"http:/" + srv_.Name("/r/b.bin")}));
  // The companion was requested last, so this shows that the credentials go along with that
  // request as well.
  EXPECT_EQ(srv_.Auth(), "Basic dXNlcjpwYXNz");
}

// Whatever answer keeps the companion away (an object store says 403 for a
// missing object), the failure is logged and the file is kept unchecked.
TEST_F(FileManagerTest, CompanionThatCannotBeFetchedMeansNoCheck) {
  for (const int status : {403, 404, 500}) {
    const std::string name = "/c" + std::to_string(status) + ".bin";
    srv_.Set(name, kData);
    // The body would fail the check if it were used, since its first field is "not". Success
    // therefore shows that a companion with such a status is ignored.
    srv_.Set(name + ".sha256", "not a digest", status);
    ::testing::internal::CaptureStderr();
    auto path = fm_->FetchFile(srv_.Url(name), nullptr);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(path) << status << ": " << path.error().text();
    EXPECT_EQ(ReadFile(*path), kData);
    EXPECT_FALSE(sfs::exists(*path + ".sha256")) << status;
    EXPECT_NE(logged.find("can't download file with a checksum sha256 " + srv_.Url(name) +
                          ".sha256. err: unable to download: " + srv_.Url(name) + ".sha256 because " +
                          std::to_string(status)),
              std::string::npos)
        << logged;
  }
  // Nothing but the three files themselves is left.
  EXPECT_EQ(Files().size(), 3u);
}

// In these cases the companion arrives with status 200 but does not confirm the file, so the fetch
// must fail, unlike when the companion cannot be had.
TEST_F(FileManagerTest, CompanionProblemsFailAndLeaveNothing) {
  struct Case {
    std::string name, sum;
    int sum_status;
    std::string want;
  } cases[] = {
      {"/wrong.bin", std::string(64, '0') + "\n", 200,
       "sha256 checksum of the downloaded file does not match. calculated: '" + kDataSum +
           "' expected: " + std::string(64, '0')},
      {"/upper.bin", "", 200, "does not match"},
      {"/empty.bin", " \n", 200, "is empty"},
  };
  for (auto& c : cases) {
    // The right digest in capitals: the comparison is exact, so this counts as a mismatch.
    if (c.name == "/upper.bin") {
      for (char ch : kDataSum) c.sum += static_cast<char>(std::toupper(ch));
    }
    srv_.Set(c.name, kData);
    srv_.Set(c.name + ".sha256", c.sum, c.sum_status);
    auto path = fm_->FetchFile(srv_.Url(c.name), nullptr);
    ASSERT_FALSE(path) << c.name;
    EXPECT_NE(path.error().text().find(c.want), std::string::npos) << path.error().text();
    // Both downloads were complete in temporary files by then; neither may survive the failed
    // check.
    EXPECT_TRUE(Files().empty()) << c.name;
  }
}

TEST_F(FileManagerTest, NotFoundMessage) {
  auto path = fm_->FetchFile(srv_.Url("/none.bin"), nullptr);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "unable to download: " + srv_.Url("/none.bin") + " because 404 Not Found");
  // The status is judged before any directory or temporary file is made.
  EXPECT_TRUE(Files().empty());
}

TEST_F(FileManagerTest, RefusedNames) {
  auto ftp = fm_->FetchFile("ftp://host/x", nullptr);
  ASSERT_FALSE(ftp);
  // The scheme is cut out up to and including "://": found at position 3, it gives the first 6
  // characters.
  EXPECT_EQ(ftp.error().text(), "Unsupported protocol ftp://");
  for (const char* url : {"http://host/../../../etc/passwd", "https://http:/x", "https://..",
                          "https://host/../http:/x"}) {
    auto r = fm_->FetchFile(url, nullptr);
    EXPECT_FALSE(r) << url;
  }
}

TEST_F(FileManagerTest, PlainAndSecureDownloadsNeverShareAFile) {
  // An HTTPS file already in the cache is returned without network access;
  // the plain-HTTP URL of the same host and path is downloaded on its own.
  const std::string secure = (dir_ / srv_.Name("/s.bin")).string();
  sfs::create_directories(sfs::path(secure).parent_path());
  std::ofstream(secure) << "from https";
  srv_.Set("/s.bin", kData);
  // The server speaks no TLS, so only a cache hit can succeed here.
  auto s = fm_->FetchFile("https://" + srv_.Name("/s.bin"), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, secure);
  auto p = fm_->FetchFile(srv_.Url("/s.bin"), nullptr);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NE(*p, secure);
  EXPECT_EQ(ReadFile(*p), kData);
  EXPECT_EQ(ReadFile(secure), "from https");
}

TEST_F(FileManagerTest, ConcurrentFetchesShareOneDownload) {
  // 4 MiB make the transfer long enough for the threads to overlap, though nothing forces them to.
  srv_.Set("/big.bin", std::string(4 << 20, 'x'));
  std::vector<std::thread> threads;
  // Prefilled with an error, so a slot that no thread wrote fails the test. The threads write
  // separate elements and are joined before the reads, so no lock is needed.
  std::vector<Result<std::string>> results(8, std::unexpected(Error("not run")));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = fm_->FetchFile(srv_.Url("/big.bin"), nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, PlainPath(srv_.Name("/big.bin")));
  }
  // Holds for late threads too: they find the finished file in the cache. The companion's request
  // is counted under its own path.
  EXPECT_EQ(srv_.Gets("/big.bin"), 1);
  EXPECT_EQ(sfs::file_size(results[0].value()), 4u << 20);
}

// A thread may wait for a running download or, coming after it failed, start another, since
// failures are not cached. Both ways give the same text, but the number of requests varies and is
// not checked.
TEST_F(FileManagerTest, ConcurrentFailuresAllReceiveTheError) {
  std::vector<std::thread> threads;
  std::vector<Result<std::string>> results(8, std::unexpected(Error("not run")));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = fm_->FetchFile(srv_.Url("/gone.bin"), nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().ends_with("because 404 Not Found")) << r.error().text();
  }
}

TEST(FileManagerOptionsTest, EmptyStorageMakesATemporaryDirectoryAndLimitsHold) {
  testutil::TempDir tmpDir("nuvra-fmtmp");
  const std::filesystem::path tmp = tmpDir.path();
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto fm = NewFileManager({});
  // Restored before the first assertion, which could leave the test early. A variable that was
  // unset is unset again, not made empty.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(fm);
  EXPECT_EQ(std::distance(sfs::directory_iterator(tmp), sfs::directory_iterator()), 1);
  Options o;
  auto c = ClientOptionsFor(o);
  // DialTimeout is zero here, so this is the 30 s default.
  EXPECT_GT(c.connect_timeout.ns, 0);
  EXPECT_GT(c.stall_timeout.ns, 0);
  EXPECT_FALSE(c.proxy_from_environment);
}

// With -WWW, openssl s_server answers GETs with files relative to its working directory, so
// "/a.bin" is www/a.bin.
class HttpsFiles : public testutil::OpensslServer {
 public:
  HttpsFiles(const std::string& dir, const std::string& cert, const std::string& key)
      : OpensslServer({"-WWW", "-cert", cert, "-key", key}, dir) {}
};

// Downloads over HTTPS check the server's chain against the given roots and
// its name against the host, unless told to skip the check.
TEST(FileManagerTlsTest, RootsNamesAndSkipping) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::filesystem::path dir = pki.dir();
  sfs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "a.bin") << kData;
  std::ofstream(dir / "www" / "a.bin.sha256") << kDataSum << "\n";
  auto pool = [&](const std::string& name) {
    auto p = util::CertPool::FromPEM(ReadFile((dir / name).string()));
    return std::make_shared<const util::CertPool>(*p);
  };

  // Neighbouring cases isolate one cause: the second changes only the roots and fails, the third
  // adds only the skip and succeeds. The fourth has the roots of the first but another
  // certificate, and fails.
  struct Case {
    std::string cert, roots;
    bool skip, ok;
  } cases[] = {
      {"ip", "ca1.pem", false, true},
      {"ip", "ca2.pem", false, false},
      {"ip", "ca2.pem", true, true},
      {"name", "ca1.pem", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    HttpsFiles server((dir / "www").string(), (dir / (c.cert + ".pem")).string(),
                      (dir / (c.cert + ".key")).string());
    Options o;
    // A cache of its own for each case: a file kept from an earlier one could be returned without
    // any handshake.
    o.StoragePath = (dir / ("cache" + std::to_string(n++))).string();
    o.RootCAs = pool(c.roots);
    o.InsecureSkipVerify = c.skip;
    auto fm = NewFileManager(o);
    ASSERT_TRUE(fm);
    auto path = (*fm)->FetchFile(server.Url("/a.bin"), nullptr);
    EXPECT_EQ(path.has_value(), c.ok)
        << c.cert << " " << c.roots << " " << (path ? *path : path.error().text());
    if (path) {
      EXPECT_EQ(ReadFile(*path), kData);
    }
  }
}

}  // namespace
}  // namespace nuvra::filemanager
