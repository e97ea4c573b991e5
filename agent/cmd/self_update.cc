/*
 * Decides from a manifest in the secret store whether the node's agent is out of date, stages what
 * changed and then installs it. retrieveManifest finds a new manifest, the digest functions
 * describe what is installed, and checkIfNeedToRunSetupAndPrepare compares the two and has
 * dehydrateToFileAndVerify write differing files into the staging directory. The resulting
 * UpdateCheck carries the staged paths, an empty one meaning nothing to replace. runAgentSetup
 * takes such paths, so the check has to come first. No state is kept here between calls: the steps
 * share the SelfUpdateEnv and the directories it names.
 */
#include "agent/cmd/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "agent/cmd/cmd.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/utils/digest.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/fd.h"
#include "common/pkg/util/errors.h"
#include "common/pkg/util/tgz.h"
#include "platform/fs/path.h"
#include "platform/http/client.h"

namespace nuvra::cmd {
namespace {

// One hour, the longest that the setup command started by runAgentSetup may take.
constexpr int64_t kSetupTimeoutSeconds = 3600;

Status errorStatus(Error e) { return std::unexpected(std::move(e)); }

// A digest map in the form the logs print maps: map[name:digest ...].
Value mapValue(const std::map<std::string, std::string>& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out[k] = Value(v);
  return Value(std::move(out));
}

// Closes the file now and reports the failure, which for a written file
// may be the first sign of a full disk.
Status closeFile(UniqueFd& file, const std::string& path) {
  if (file.Close() != 0) return errorStatus(Error::Errno(errno, "close", path));
  return {};
}

// A downloaded body parked beside its target until it is unpacked.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The file is removed by name on every way out of the owner's scope. If create failed or was
  // never called, path_ is empty and nothing is removed.
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Creates a hidden file in the target's own directory, which must already exist. For a target
  // updated-agent/nuvra the name is updated-agent/.nuvra.download- plus six characters that
  // mkostemp writes into pattern in place. The returned descriptor belongs to the caller; this
  // object answers only for the name.
  Result<int> create(const std::string& beside) {
    std::string pattern = fs::Join(fs::Dir(beside), "." + fs::Base(beside) + ".download-XXXXXX");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::Errno(errno, "open", pattern));
    path_ = pattern;
    return fd;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// write may accept fewer bytes than offered, so the loop advances by what was taken: with 100
// bytes offered and 60 accepted, the next call offers the remaining 40. A call interrupted by a
// signal before writing anything is repeated. A size of zero succeeds without a call.
Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorStatus(Error::Errno(errno, "write", path));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Opens path for writing, created or truncated, with exactly mode: a file
// left from an earlier run keeps no wider permissions.
Result<UniqueFd> openForWrite(const std::string& path, fs::FileMode mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode & fs::kModePerm));
  if (fd < 0) return std::unexpected(Error::Errno(errno, "open", path));
  UniqueFd file(fd);
  // open reduces the mode by the umask and ignores it for a file that already exists, so the mode
  // is set again on the descriptor. This happens before the caller writes any content.
  if (::fchmod(fd, static_cast<mode_t>(mode & fs::kModePerm)) != 0) {
    return std::unexpected(Error::Errno(errno, "chmod", path));
  }
  return file;
}

// The content of one source, held either in memory (inline values and store
// objects, which are small) or in a downloaded file.
struct SourceContent {
  // Used only while file is empty. Both being empty is valid and reads as an empty stream, as for
  // an inline value of no characters.
  std::string bytes;
  std::string file;  // set for downloads

  // Each call gives a new stream starting at the first byte, which lets copyFirstTarMember inspect
  // the header and then read from the beginning. A downloaded file must still exist at that point,
  // so its TempFile has to outlive the reads.
  std::unique_ptr<std::istream> open() const {
    if (file.empty()) return std::make_unique<std::istringstream>(bytes);
    return std::make_unique<std::ifstream>(file, std::ios::binary);
  }
};

Status copyPlain(const SourceContent& c, const std::string& path, fs::FileMode mode) {
  auto in = c.open();
  // Only a file can fail to open here; a string stream starts out good.
  if (!*in) return errorStatus(Error::Errno(errno, "open", c.file));
  auto out = openForWrite(path, mode);
  if (!out) return errorStatus(out.error());
  std::array<char, 64 * 1024> buf{};
  while (*in) {
    in->read(buf.data(), buf.size());
    // The last read usually comes up short and sets the stream's failure bits, yet gcount still
    // tells how many bytes arrived. They are written before the loop condition is tested again: a
    // source of 70,000 bytes is read as 65,536 and then 4,464.
    if (in->gcount() > 0) {
      if (auto s = writeAll(out->get(), buf.data(), static_cast<size_t>(in->gcount()), path); !s) {
        return s;
      }
    }
  }
  // Reaching the end stops the loop just as an error does, and bad() tells the two apart.
  if (in->bad()) return errorStatus(Error("read " + c.file + ": input/output error"));
  return closeFile(*out, path);
}

// State for the libarchive read callback. The buffer lives here, not in the callback, because
// libarchive goes on reading through the returned pointer after the callback has returned.
struct ArchiveSource {
  std::istream* in;
  std::array<char, 64 * 1024> buf{};
};

la_ssize_t readArchiveSource(archive*, void* client, const void** buffer) {
  auto* src = static_cast<ArchiveSource*>(client);
  src->in->read(src->buf.data(), src->buf.size());
  *buffer = src->buf.data();
  // For libarchive -1 means that reading failed and a count of zero that the input has ended.
  // bad() is tested rather than fail(), which the ordinary short read at the end sets too.
  if (src->in->bad()) return -1;
  return static_cast<la_ssize_t>(src->in->gcount());
}

// Writes the first regular member of a gzip-compressed tar to path; its
// errors carry their final texts.
Status copyFirstTarMember(const SourceContent& c, const std::string& path, fs::FileMode mode) {
  {
    // The signature is checked on a separate stream, so the one given to libarchive still begins
    // at byte zero. An empty source is reported as EOF, a source of one byte as unexpected EOF.
    auto probe = c.open();
    char magic[2] = {0, 0};
    probe->read(magic, 2);
    if (probe->gcount() < 2) {
      return errorStatus(Error(Sprintf("Cannot process stream as gzip encoded: %v",
                                       probe->gcount() == 0 ? "EOF" : "unexpected EOF")));
    }
    if (static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b) {
      return errorStatus(Error("Cannot process stream as gzip encoded: gzip: invalid header"));
    }
  }
  auto in = c.open();
  // The archive handle declared next is destroyed first, while source and the stream that its
  // callback reads from still exist. Keep the three in this order.
  ArchiveSource source{in.get()};
  util::ArchiveReadPtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Lets a gzip stream that unpacks to nothing count as an archive without members, so it ends in
  // the "file not found in the archive" error below rather than in a format error.
  archive_read_support_format_empty(a.get());
  if (archive_read_open(a.get(), &source, nullptr, readArchiveSource, nullptr) != ARCHIVE_OK) {
    return errorStatus(Error(
        Sprintf("Cannot process stream as gzip encoded: %s", util::ArchiveErrorText(a.get()))));
  }
  cmd::logger.Debug("Starting processing a tar.gz stream");
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      cmd::logger.Debug("Tar stream EOF");
      return errorStatus(
          Error("Cannot process stream as tar.gz encoded, file not found in the archive"));
    }
    // ARCHIVE_WARN still delivers a usable entry, so it is accepted like ARCHIVE_OK.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return errorStatus(Error(
          Sprintf("Cannot process stream as tar.gz encoded: %s", util::ArchiveErrorText(a.get()))));
    }
    const char* name = archive_entry_pathname(entry);
    int flag = util::TarTypeFlag(entry);
    cmd::logger.Debugf("A tar entry found: %v, %v", flag, name != nullptr ? name : "");
    // Directories, links and other special members are passed over, and the next header call skips
    // any data they have. The member's name is only logged: the content goes to path with the
    // caller's mode, whatever the archive says about either.
    if (flag != '0') continue;
    auto copyFailed = [](const Error& e) {
      return errorStatus(Error(Sprintf("Cannot copy object to file: %v", e)));
    };
    // Opened only once a regular member has been found, so an archive without one leaves an
    // existing file at path untouched.
    auto out = openForWrite(path, mode);
    if (!out) return copyFailed(out.error());
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        return errorStatus(Error(Sprintf("Cannot process stream as tar.gz encoded: %s",
                                         util::ArchiveErrorText(a.get()))));
      }
      if (auto s = writeAll(out->get(), buf.data(), static_cast<size_t>(n), path); !s) {
        return copyFailed(s.error());
      }
    }
    if (auto s = closeFile(*out, path); !s) return copyFailed(s.error());
    // Members after the first regular one are not looked at.
    return {};
  }
}

// Fetches a URL into a file beside path.
Status download(const SelfUpdateEnv& env, const NuvraManifestContentDescriptor& source,
                int64_t limit, const std::string& path, TempFile& temp, SourceContent& out) {
  const std::string& url = *source.URL;
  // Control characters such as a line feed are refused before a client or a temporary file exists.
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // would wrongly count as below 0x20.
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      return errorStatus(
          Error(Sprintf("Cannot create HTTP request for URL %v: %v", http::RedactedURL(url),
                        "net/url: invalid control character in URL")));
    }
  }
  http::ClientOptions options;
  options.connect_timeout = env.DownloadConnectTimeout;
  options.stall_timeout = env.DownloadStallTimeout;
  // Turning off certificate checks also turns off the proxy settings from the environment. An
  // absent setting counts as false.
  if (source.URLSkipTLSVerify.value_or(false)) {
    options.tls.insecure_skip_verify = true;
    options.proxy_from_environment = false;
  }
  auto client = http::NewClient(options);

  auto fd = temp.create(path);
  if (!fd) {
    return errorStatus(
        Error(Sprintf("Cannot get object from URL %v: %v", http::RedactedURL(url), fd.error())));
  }
  UniqueFd file(*fd);
  http::Request request;
  request.url = url;
  // Both halves are needed: a user name without a password, or the reverse, sends no basic
  // authentication.
  if (source.URLUsername && source.URLPassword) {
    request.basic_auth = std::make_pair(*source.URLUsername, *source.URLPassword);
  }
  int64_t written = 0;
  bool capped = false;
  std::optional<Error> writeErr;
  request.body_sink = [&](std::string_view chunk) -> Status {
    // A limit of zero means no cap. Otherwise the chunk that reaches the limit is cut to fit: with
    // a limit of 100 and 90 bytes written, a chunk of 20 is shortened to 10. Reaching the limit
    // exactly counts as capped too.
    if (limit > 0 && written + static_cast<int64_t>(chunk.size()) >= limit) {
      chunk = chunk.substr(0, static_cast<size_t>(limit - written));
      capped = true;
    }
    if (auto s = writeAll(file.get(), chunk.data(), chunk.size(), temp.path()); !s) {
      writeErr = s.error();
      return s;
    }
    written += static_cast<int64_t>(chunk.size());
    // Returning an error from the sink ends the transfer early, and capped tells the code after Do
    // that this stop was intended.
    if (capped) return errorStatus(Error("limit reached"));
    return {};
  };
  auto response = client->Do(request);
  if (!response && !capped) {
    // Do can fail because the transfer broke or because the sink could not write. The saved error
    // separates the two, so a local disk problem is not reported as a failure of the URL.
    if (writeErr) {
      return errorStatus(Error(Sprintf("Cannot copy object to file: %v", *writeErr)));
    }
    return errorStatus(
        Error(Sprintf("Cannot get object from URL %v: %v", http::RedactedURL(url), response.error())));
  }
  if (auto s = closeFile(file, temp.path()); !s) {
    return errorStatus(Error(Sprintf("Cannot copy object to file: %v", s.error())));
  }
  // Only the name is handed on. The file itself still belongs to temp and disappears with it.
  out.file = temp.path();
  return {};
}

Status stopServices(const SelfUpdateEnv& env, bool skipContainerEngine) {
  // Each service is tried even when an earlier stop fails, and the errors are joined. docker comes
  // last and is left running when the caller asks to skip the container engine.
  std::vector<std::string> services{"nuvra", "nuvra-kubelet"};
  if (!skipContainerEngine) services.emplace_back("docker");
  std::optional<Error> errs;
  for (const auto& name : services) {
    exe::Context ctx;
    ctx.WithRunFunc(env.ServiceRunFunc);
    errs = util::AppendErrors(errs, system::NewServiceController(ctx).ServiceStop(name));
  }
  return util::ToStatus(errs);
}

}  // namespace

std::string SelfUpdateEnv::installedBinary() const { return fs::Join(NuvraDir, "bin/nuvra"); }
std::string SelfUpdateEnv::installedConfig() const {
  return fs::Join(NuvraConfigDir, "daemon.yaml");
}
std::string SelfUpdateEnv::installedExtensions() const {
  return fs::Join(NuvraConfigDir, "extensions");
}
// The staging directory links the two halves of an update: the check fills it, and runAgentSetup
// installs or runs what it finds there. The staged names below must stay the same for both.
std::string SelfUpdateEnv::stagingDir() const { return fs::Join(NuvraDir, "updated-agent"); }
std::string SelfUpdateEnv::stagedBinary() const { return fs::Join(stagingDir(), "nuvra"); }
std::string SelfUpdateEnv::stagedConfig() const { return fs::Join(stagingDir(), "daemon.yaml"); }
std::string SelfUpdateEnv::stagedExtensions() const { return fs::Join(stagingDir(), "extensions"); }

// ---- the manifest -----------------------------------------------------------

ManifestRetrieval retrieveManifest(const SelfUpdateEnv& env, const std::optional<ObjectInfo>& last,
                                   ObjectStore* store) {
  using Outcome = ManifestRetrieval::Outcome;
  auto failed = [](Error e) {
    return ManifestRetrieval{Outcome::kError, std::nullopt, std::nullopt, std::move(e)};
  };
  if (store == nullptr) return failed(Error("Secret store is not initialized"));

  std::vector<std::string> keys;
  // The order is the priority. A master looks for its own manifest first and falls back to the
  // node manifest when that one does not exist; other nodes look only for the node manifest.
  if (env.IsMaster) keys.emplace_back(kMasterManifestKey);
  keys.emplace_back(kNodeManifestKey);

  std::optional<ObjectInfo> info;
  std::string content;
  // When an earlier manifest is known, only the object's metadata is read at first, and the
  // content is fetched only if that metadata differs.
  if (last) {
    for (const auto& key : keys) {
      auto found = store->GetObjectInfo(key);
      if (found) {
        info = *found;
        break;
      }
      // Only a missing object leads on to the next key. Any other failure ends the search, so a
      // master does not switch to the node manifest because the store had a passing error.
      if (!object_store::IsNotExist(found.error())) {
        return failed(
            Error(Sprintf("Cannot get a %v file from the secret store: %v", key, found.error())));
      }
    }
    if (!info) return {};
    // If the store supplies a digest, it decides alone, so an object rewritten with the same
    // content counts as unchanged. Without one, name, size and modification time must all match; a
    // change from the master to the node manifest then shows up in the name.
    bool unchanged = !info->SHA256hash.empty()
                         ? info->SHA256hash == last->SHA256hash
                         : info->Name == last->Name && info->Size == last->Size &&
                               info->ModTime == last->ModTime;
    if (unchanged)
      return ManifestRetrieval{Outcome::kUnchanged, std::nullopt, std::nullopt, std::nullopt};
    auto object = store->GetObject(info->Name);
    if (!object) {
      return failed(Error(
          Sprintf("Cannot get a %v file from the secret store: %v", info->Name, object.error())));
    }
    // The object can be replaced between the two store calls, so information delivered together
    // with the content takes precedence over what was read before.
    if (object->Info) info = object->Info;
    content = std::move(object->Content);
  } else {
    for (const auto& key : keys) {
      auto object = store->GetObject(key);
      if (object) {
        // If the store gives no information with the object, a record is built from the key and
        // the content size, with the other fields left empty.
        info = object->Info.value_or(
            ObjectInfo{key, static_cast<int64_t>(object->Content.size()), {}, {}, {}});
        content = std::move(object->Content);
        break;
      }
      if (!object_store::IsNotExist(object.error())) {
        return failed(
            Error(Sprintf("Cannot get a %v file from the secret store: %v", key, object.error())));
      }
    }
    if (!info) return {};
  }
  // A digest from the store is kept; otherwise it is computed from the bytes just read. A new
  // result carries one either way.
  if (info->SHA256hash.empty()) info->SHA256hash = utils::Sha256Sum(content);
  auto manifest = communication::ParseNuvraManifest(content);
  if (!manifest) {
    return failed(Error(Sprintf("Cannot parse a %v file retrieved from the secret store: %v",
                                info->Name, manifest.error())));
  }
  return ManifestRetrieval{Outcome::kNew, std::move(*manifest), std::move(info), std::nullopt};
}

// ---- digests ----------------------------------------------------------------

FileHashes currentSha256Hashes(const std::vector<std::string>& paths) {
  FileHashes result;
  for (const auto& path : paths) {
    auto digest = utils::Sha256SumFile(path);
    // A sum is added for each path even when reading failed, so sums[i] always belongs to
    // paths[i]. The failures are joined in err.
    result.sums.push_back(digest.Sum);
    result.err = util::AppendErrors(result.err, digest.Err);
  }
  return result;
}

// A missing directory gives an empty map and no error, the same as an empty directory. A path that
// cannot be examined or is no directory gives an error and no map. If single files fail, the map
// is returned together with their joined errors.
DirHashes dirSha256Hashes(const std::string& dir) {
  using Map = std::map<std::string, std::string>;
  auto info = fs::Os().Stat(dir);
  if (!info) {
    if (info.error().Is(ErrorKind::kNotExist)) return {Map{}, std::nullopt};
    return {std::nullopt, info.error()};
  }
  if (!info->IsDir()) return {std::nullopt, Error(Sprintf("Not a directory: %q", dir))};
  auto entries = fs::Os().ReadDir(dir);
  if (!entries) {
    // The directory can vanish between Stat and ReadDir; that is treated as if it had been missing
    // from the start.
    if (entries.error().Is(ErrorKind::kNotExist)) return {Map{}, std::nullopt};
    return {std::nullopt, entries.error()};
  }
  DirHashes result{Map{}, std::nullopt};
  for (const auto& entry : *entries) {
    auto digest = utils::Sha256SumFile(fs::Join(dir, entry.Name()));
    (*result.sums)[entry.Name()] = digest.Sum;
    result.err = util::AppendErrors(result.err, digest.Err);
  }
  return result;
}

// ---- the update check ---------------------------------------------------------

UpdateCheck checkIfNeedToRunSetupAndPrepare(
    const SelfUpdateEnv& env, const NuvraManifest* manifest, const std::string& binarySha,
    const std::string& configSha, const std::optional<std::map<std::string, std::string>>& extSha,
    ObjectStore* store) {
  // Starts from a fresh UpdateCheck, so a failed check reports no agent and no paths, even if some
  // files have already been staged.
  auto failed = [](Error e) {
    UpdateCheck check;
    check.err = std::move(e);
    return check;
  };
  if (store == nullptr) return failed(Error("Secret store is not initialized"));

  auto agent =
      communication::FindAgent(manifest, env.NodeGroup, env.NodeOrdinal, env.NodeIdentifier);
  if (!agent) {
    // The level is tested first so that the whole manifest is turned into JSON only when debug
    // messages are wanted.
    if (log::LogLevel.load() >= log::kDebug) {
      cmd::logger.Debugf(
          "Agent information is not found in the provided manifest for node_group: %q, "
          "node_ordinal: %d, node_identifier: %q, manifest: %v",
          env.NodeGroup, env.NodeOrdinal, env.NodeIdentifier,
          manifest != nullptr ? communication::ToJSON(*manifest, true) : std::string("null"));
    }
    return failed(Error("Cannot find agent information in the provided manifest"));
  }
  // Config and Binary are dereferenced below without a test, so this call has to stay ahead of the
  // staging.
  agent->EnsureOmitted();

  UpdateCheck check;
  // Stages one file when its digest differs from the installed one; the
  // staged path, or empty when nothing needed staging.
  auto stage = [&](const communication::NuvraManifestControlledFileDescriptor& file,
                   const std::string& installedSha, const char* neededLog,
                   const std::string& target, fs::FileMode mode,
                   const char* downloadError) -> Result<std::string> {
    const std::string wanted = file.Sha256.value_or("");
    // A file for which the manifest gives no digest is left as it is, like one whose digest
    // already matches. Both return an empty path, which runAgentSetup takes as nothing to replace.
    if (wanted.empty() || wanted == installedSha) return std::string();
    cmd::logger.Infof(neededLog, installedSha, wanted);
    // A staging directory left with wider permissions is narrowed too: it
    // receives the agent's configuration.
    auto made = fs::Os().MkdirAll(env.stagingDir(), 0700);
    if (made) made = fs::Os().Chmod(env.stagingDir(), 0700);
    if (!made) {
      return std::unexpected(Error(Sprintf("Cannot create directory for agent update %q: %v",
                                           env.stagingDir(), made.error())));
    }
    const NuvraManifestContentDescriptor* source = file.Source ? &*file.Source : nullptr;
    if (auto s = dehydrateToFileAndVerify(env, source, store, 0, wanted, target, mode); !s) {
      return std::unexpected(Error(Sprintf(downloadError, s.error())));
    }
    return target;
  };

  auto config = stage(*agent->Config, configSha,
                      "Agent config needs to be updated. current checksum: '%s' new checksum: '%s'",
                      env.stagedConfig(), 0600,
                      "Error downloading new config, or sha256 hash is invalid: %v");
  // A failure with the config ends the check before any work on the binary begins.
  if (!config) return failed(config.error());
  auto binary = stage(*agent->Binary, binarySha,
                      "Agent binary needs to be updated. current checksum: '%s' new checksum: '%s'",
                      env.stagedBinary(), 0700,
                      "Error downloading new binary, or sha256 hash is invalid: %v");
  if (!binary) return failed(binary.error());
  check.config = *config;
  check.binary = *binary;

  // All entries are validated and collected here before the staged extensions directory is
  // touched, so an invalid one cannot leave a half-filled set.
  std::map<std::string, std::string> wanted;
  if (agent->Extensions) {
    for (const auto& [name, file] : *agent->Extensions) {
      if (!file || file->Sha256.value_or("").empty()) {
        return failed(Error(Sprintf(
            "Invalid manifest configuration for extension %q, the entry or sha256 hash is missing",
            name)));
      }
      // The name becomes a file name in the extensions directory; anything
      // else could place content outside it.
      if (!fs::IsPlainFileName(name)) {
        return failed(Error(Sprintf(
            "Invalid manifest configuration for extension %q, the name is not a plain file name",
            name)));
      }
      wanted[name] = *file->Sha256;
    }
  }
  const std::map<std::string, std::string> installed =
      extSha.value_or(std::map<std::string, std::string>{});
  // The maps are compared as a whole, so one added, removed or changed extension stages the full
  // set again. With a and b installed and only a wanted, the directory receives a alone, and
  // runAgentSetup then drops b. An absent extSha counts as nothing installed.
  if (installed != wanted) {
    cmd::logger.Debugf("Agent extensions need to be updated; config dir - %v, manifest - %v",
                       mapValue(installed), mapValue(wanted));
    const std::string dir = env.stagedExtensions();
    // Leftovers from an earlier run must go, because runAgentSetup moves every entry it finds in
    // this directory.
    if (auto s = fs::Os().RemoveAll(dir); !s && !s.error().Is(ErrorKind::kNotExist)) {
      return failed(
          Error(Sprintf("Cannot prepare directory for agent update %q: %v", dir, s.error())));
    }
    if (auto s = fs::Os().MkdirAll(dir, 0700); !s) {
      return failed(
          Error(Sprintf("Cannot create directory for agent update %q: %v", dir, s.error())));
    }
    if (agent->Extensions) {
      for (const auto& [name, file] : *agent->Extensions) {
        cmd::logger.Debugf("Getting extension %q", name);
        const NuvraManifestContentDescriptor* source = file->Source ? &*file->Source : nullptr;
        if (auto s = dehydrateToFileAndVerify(env, source, store, 0, *file->Sha256,
                                              fs::Join(dir, name), 0600);
            !s) {
          return failed(Error(Sprintf("Error downloading an updated extension: %v", s.error())));
        }
      }
    }
    check.extensions = dir;
  }
  // Set even when nothing differs, so it is the paths, not the presence of an agent, that show
  // whether there is work to do.
  check.agent = std::move(agent);
  return check;
}

// ---- one content source -------------------------------------------------------

Status dehydrateToFileAndVerify(const SelfUpdateEnv& env,
                                const NuvraManifestContentDescriptor* given, ObjectStore* store,
                                int64_t limit, const std::string& expectedSha,
                                const std::string& path, fs::FileMode mode) {
  // Without a source this succeeds at once: nothing is written and no digest is compared.
  if (given == nullptr) return {};
  cmd::logger.Debugf("Rehydrating value to %q", path);
  // Copied because given is const, while EnsureEncoding works on the descriptor itself.
  NuvraManifestContentDescriptor source = *given;
  source.EnsureEncoding();
  const bool plain = source.Encoding == "plain";

  SourceContent data;
  // Has to live until the content has been copied to path, since its destructor deletes the
  // download.
  TempFile temp;
  // The first source present wins, in the order inline value, store object, URL.
  if (source.Value) {
    data.bytes = *source.Value;
  } else if (source.SecretStorePath) {
    const std::string& key = *source.SecretStorePath;
    if (store == nullptr) return errorStatus(Error("Secret store is not initialized"));
    auto info = store->GetObjectInfo(key);
    if (!info) {
      return errorStatus(
          Error(Sprintf("Cannot get secret store object %v info: %v", key, info.error())));
    }
    auto tooLarge = [&key](int64_t size) {
      return errorStatus(Error(Sprintf(
          "The file %q is too large to be loaded from the secret store (%v > 65576)", key, size)));
    };
    if (info->Size > kSecretStoreObjectLimit) return tooLarge(info->Size);
    // The store's digest covers the object as stored, while expectedSha covers the file as finally
    // written. These are the same bytes only with plain encoding, so for an archive the comparison
    // waits until it is unpacked. For plain content a mismatch is found before anything is
    // fetched.
    if (plain && !info->SHA256hash.empty() && !expectedSha.empty() &&
        info->SHA256hash != expectedSha) {
      return errorStatus(
          Error(Sprintf("The file %q hash in the secret store %q is different from the expected "
                        "hash %q",
                        key, info->SHA256hash, expectedSha)));
    }
    auto object = store->GetObject(key);
    if (!object) {
      return errorStatus(
          Error(Sprintf("Cannot get secret store object %v: %v", key, object.error())));
    }
    // The object may have been replaced since its size was read.
    if (static_cast<int64_t>(object->Content.size()) > kSecretStoreObjectLimit) {
      return tooLarge(static_cast<int64_t>(object->Content.size()));
    }
    data.bytes = std::move(object->Content);
  } else if (source.URL) {
    if (auto s = download(env, source, limit, path, temp, data); !s) return s;
  } else {
    return errorStatus(Error("Content is not specified in the manifest"));
  }

  if (plain) {
    if (auto s = copyPlain(data, path, mode); !s) {
      return errorStatus(Error(Sprintf("Cannot copy object to file: %v", s.error())));
    }
  } else if (auto s = copyFirstTarMember(data, path, mode); !s) {
    // Returned without a prefix, unlike the plain copy's error, because copyFirstTarMember has
    // already worded it in full.
    return s;
  }

  if (!expectedSha.empty()) {
    // The digest is taken from the file on disk after unpacking, so it covers transfer, decoding
    // and writing together. An empty expectedSha skips this step.
    auto digest = utils::Sha256SumFile(path);
    if (digest.Err) {
      return errorStatus(
          Error(Sprintf("Cannot calculate downloaded file %v hash: %v", path, *digest.Err)));
    }
    if (digest.Sum != expectedSha) {
      return errorStatus(Error(Sprintf("Downloaded file %v hash %v not equal to expected %v", path,
                                       digest.Sum, expectedSha)));
    }
  }
  return {};
}

// ---- the setup run --------------------------------------------------------------

Status runAgentSetup(const SelfUpdateEnv& env, const std::optional<NuvraManifestAgent>& agent,
                     const std::string& binary, const std::string& config,
                     const std::string& extensions) {
  if (!agent) return errorStatus(Error("Nuvra agent cannot be setup as manifest is not provided"));

  std::optional<Error> dirErrs;
  for (const auto& dir : {env.NuvraConfigDir, env.NuvraDir, env.stagingDir()}) {
    // All three directories are attempted before the joined error is examined, so one message can
    // name several failures.
    dirErrs = util::AppendErrors(dirErrs, fs::Os().MkdirAll(dir, 0700));
  }
  if (dirErrs) return errorStatus(Error(Sprintf("Prepare directories, error: %v", *dirErrs)));

  bool skipContainerEngineRestart = false;
  bool skipAgentSetup = false;
  if (agent->Setup) {
    skipContainerEngineRestart = agent->Setup->SkipContainerEngineRestart.value_or(false);
    skipAgentSetup = agent->Setup->SkipAgentSetup.value_or(false);
  }

  // Services are stopped before any installed file is replaced. A failure to stop them is logged
  // and does not hold up the update.
  if (auto s = stopServices(env, skipContainerEngineRestart); !s) {
    cmd::logger.Debugf("Stopping services, error (ignored): %v", s.error());
  }

  std::string setupBinary = binary;
  // A staged binary is used as it is, even when SkipAgentSetup is set. Without one, the installed
  // binary is copied to the staging directory and setup runs from that copy. Without one and with
  // SkipAgentSetup, setupBinary stays empty and the setup block at the end is passed over.
  if (binary.empty() && !skipAgentSetup) {
    const std::string installed = env.installedBinary();
    const std::string copy = env.stagedBinary();
    cmd::logger.Debugf("No need to update agent binary, using the installed one: '%v'", installed);
    // Copied by the file operations rather than a shell line built from the
    // paths, so no path can change what runs.
    if (auto c = utils::CopyFile(installed, copy, 0700); c.Err) {
      return errorStatus(Error(
          Sprintf("Error copying installed agent '%v' to '%v': %v", installed, copy, *c.Err)));
    }
    setupBinary = copy;
  }

  if (!config.empty()) {
    const std::string installed = env.installedConfig();
    // A missing old config is no error, so the same path serves a node that has none yet.
    if (auto removed = utils::Safe(nullptr).OSRemove(installed);
        !removed && !removed.error().Is(ErrorKind::kNotExist)) {
      return errorStatus(
          Error(Sprintf("Error replacing agent config, removing the old one at %q: %v", installed,
                        removed.error())));
    }
    if (auto c = utils::CopyFile(config, installed, 0600); c.Err) {
      return errorStatus(
          Error(Sprintf("Error replacing agent config, copying the new one from %q to %q: %v",
                        config, installed, *c.Err)));
    }
  }

  if (!extensions.empty()) {
    const std::string installed = env.installedExtensions();
    if (auto s = fs::Os().RemoveAll(installed); !s && !s.error().Is(ErrorKind::kNotExist)) {
      return errorStatus(
          Error(Sprintf("Error replacing agent extensions, removing the old ones at %q: %v",
                        installed, s.error())));
    }
    // Mkdir creates a single level and relies on NuvraConfigDir having been made at the start. The
    // old directory was removed just above, so extensions that are no longer wanted do not
    // survive.
    if (auto s = fs::Os().Mkdir(installed, 0700); !s) {
      return errorStatus(Error(Sprintf(
          "Error replacing agent extensions, creating directory %q: %v", installed, s.error())));
    }
    std::optional<Error> moveErrs;
    auto entries = fs::Os().ReadDir(extensions);
    if (!entries) {
      if (!entries.error().Is(ErrorKind::kNotExist)) {
        return errorStatus(
            Error(Sprintf("Error replacing agent extensions, listing directory %q: %v", extensions,
                          entries.error())));
      }
      // A staged directory that does not exist is an error too; it is reported through the common
      // message below.
      moveErrs = entries.error();
    } else {
      for (const auto& entry : *entries) {
        // A failed move does not stop the others; the errors are collected and returned together
        // after the loop.
        moveErrs =
            util::AppendErrors(moveErrs, utils::RenameFile(fs::Join(extensions, entry.Name()),
                                                           fs::Join(installed, entry.Name())));
      }
    }
    if (moveErrs) {
      return errorStatus(
          Error(Sprintf("Error replacing agent extensions in %q: %v", installed, *moveErrs)));
    }
  }

  if (!setupBinary.empty()) {
    // Applies to a staged binary and to the copy of the installed one alike, and also when the
    // manifest supplies its own command.
    if (::chmod(setupBinary.c_str(), 0700) != 0) {
      return errorStatus(Error(Sprintf("Error 'chmod 700 %v': %v", setupBinary,
                                       Error::Errno(errno, "chmod", setupBinary))));
    }
    std::vector<std::string> command;
    if (agent->Setup && agent->Setup->AgentSetupCommand) {
      // The manifest's command replaces the whole default line, program included. The default runs
      // the staged binary against the installed config path, which is why the config is put in
      // place before this point.
      command = *agent->Setup->AgentSetupCommand;
    } else {
      command = {setupBinary,
                 "setup",
                 "--config",
                 env.installedConfig(),
                 "--skip-package-upgrade",
                 "--skip-kubernetes-images-pull"};
    }
    if (command.empty()) {
      // A present but empty command names no program; nothing is run.
      return errorStatus(
          Error(Sprintf("Error running nuvra setup command '%v': %v; StdOut: %q; "
                        "StdErr: %q",
                        command, "the setup command is empty", "", "")));
    }
    exe::Cmd setup{.Args = command};
    exe::Output out =
        env.Runner.ExecuteWithTimeout(setup, Duration{kSetupTimeoutSeconds * Duration::kSecond});
    // A failed setup ends the function here, with the captured output in the message, and the
    // disable step below is not reached.
    if (out.Err) {
      return errorStatus(
          Error(Sprintf("Error running nuvra setup command '%v': %v; StdOut: %q; StdErr: %q",
                        command, *out.Err, out.Stdout, out.Stderr)));
    }
    exe::Context ctx;
    ctx.WithRunFunc(env.ServiceRunFunc);
    // Runs only after a successful setup. Its own failure is logged and the update still counts as
    // done.
    if (auto s = system::NewServiceController(ctx).ServiceDisable("nuvra"); !s) {
      cmd::logger.Debugf("Error disabling nuvra service after nuvra setup (ignored): %v",
                         s.error());
    }
  }
  return {};
}

}  // namespace nuvra::cmd
