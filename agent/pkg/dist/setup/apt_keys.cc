// The signing keys of the outside apt repositories. A key is fetched into a
// private directory, checked to be exactly the publisher's key, and only
// then stored in the keyring that its repository's source line names.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "agent/pkg/dist/setup/debian.h"
#include "agent/pkg/utils/strings.h"
#include "base/unicode.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::setup {
namespace {

constexpr int kKeyImportRounds = 4;

// A directory of our own under the system's temporary directory, removed
// with everything in it.
class WorkDir {
 public:
  WorkDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string of
    // our own; afterwards it holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-apt-key-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      err_ = Error::Errno(errno, "mkdirtemp", tmpl);
      return;
    }
    path_ = tmpl;
  }
  ~WorkDir() {
    // An empty path means that the constructor failed and nothing was created. The error_code
    // overload is used because a destructor must not throw.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  const std::optional<Error>& err() const { return err_; }

 private:
  std::string path_;
  std::optional<Error> err_;
};

// gpg on the private home directory, never the user's, in batch mode.
std::vector<std::string> gpg(const std::string& home, std::initializer_list<std::string> args) {
  std::vector<std::string> out = {"gpg", "--batch", "--no-tty", "--homedir", home};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace

// Reads gpg's colon-separated listing line by line and returns the fingerprint that follows each
// pub record. Subkeys have fpr records too, but their sub record clears the flag first, so they do
// not count as further keys. Records before the first pub are passed over.
std::vector<std::string> primaryKeyFingerprints(std::string_view listing) {
  std::vector<std::string> out;
  bool afterPrimary = false;
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\n', start);
    // The last line may lack its newline; start then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    const std::string_view record = line.substr(0, line.find(':'));
    if (record == "pub") {
      afterPrimary = true;
    } else if (record == "fpr") {
      // The fingerprint is the tenth field.
      if (afterPrimary) {
        std::string_view rest = line;
        // Drops nine fields, one colon at a time: "fpr:::::::::ABCD:" leaves "ABCD:", from which
        // ABCD is taken. A record with fewer fields yields an empty string, which still counts as
        // a key and so makes the exact comparison in addGpgKey fail.
        for (int i = 0; i < 9 && !rest.empty(); ++i) {
          const size_t colon = rest.find(':');
          rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        out.emplace_back(rest.substr(0, rest.find(':')));
      }
      // One fingerprint per pub record: a second fpr line has to wait for the next pub.
      afterPrimary = false;
    } else if (record != "uid" && record != "uat") {
      // User id records may stand between a pub record and its fingerprint without ending the
      // search; other record types end it.
      afterPrimary = false;
    }
  }
  return out;
}

Status DebianPlatformProvider::addGpgKeyFromURL(const std::string& address,
                                                const std::string& fingerprint,
                                                const std::string& keyring) {
  return addGpgKey(address, fingerprint, keyring,
                   [&](const std::string&, const std::string&,
                       const std::string& keyFile) -> std::optional<Error> {
                     // With -f an HTTP error makes curl fail instead of saving the error page as
                     // the key, and "--" keeps an address that starts with a dash from being read
                     // as an option.
                     exe::Output got = ctx().Execute(
                         exe::Cmd{.Args = {"curl", "-fsSL", "-o", keyFile, "--", address}});
                     // A curl that ran but exited with an error is not reported here: the key file
                     // then fails the check in addGpgKey and the next round fetches again.
                     if (!ranToEnd(got)) return got.Err;
                     return std::nullopt;
                   });
}

Status DebianPlatformProvider::addGpgKeyFromKeyServer(const std::string& server,
                                                      const std::string& fingerprint,
                                                      const std::string& keyring) {
  return addGpgKey(
      server, fingerprint, keyring,
      [&](const std::string&, const std::string& home,
          const std::string& keyFile) -> std::optional<Error> {
        // The key is first received into the private home's own keyring and then exported to
        // keyFile. The export is binary, as no armor is asked for, so addGpgKey has nothing to
        // dearmor.
        exe::Output received = ctx().Execute(
            exe::Cmd{.Args = gpg(home, {"--keyserver", server, "--recv-keys", fingerprint})});
        // The key server is reached through gpg's network daemon, started
        // in the private home; it must not outlive the import.
        (void)ctx().Execute(exe::Cmd{.Args = {"gpgconf", "--homedir", home, "--kill", "all"}});
        // Looked at only after the daemon has been stopped, so a failed receive does not leave it
        // running either.
        if (!ranToEnd(received)) return received.Err;
        exe::Output exported = ctx().Execute(
            exe::Cmd{.Args = gpg(home, {"--yes", "--output", keyFile, "--export", fingerprint})});
        if (!ranToEnd(exported)) return exported.Err;
        return std::nullopt;
      });
}

// Each round checks the stored keyring first, so a host that already has the right key fetches
// nothing. Otherwise the round fetches, checks the download, converts it if needed and stores it;
// the top of the next round then confirms what was written. On a new host round 0 stores the key
// and round 1 returns success.
Status DebianPlatformProvider::addGpgKey(const std::string& source, const std::string& fingerprint,
                                         const std::string& keyring, const Fetch& fetch) {
  WorkDir work;
  if (work.err()) return std::unexpected(*work.err());
  const std::string home = fs::Join(work.path(), "gnupg");
  // gpg expects its home directory to be closed to other users, hence mode 0700.
  if (::mkdir(home.c_str(), 0700) != 0) return std::unexpected(Error::Errno(errno, "mkdir", home));
  const std::string keyFile = fs::Join(work.path(), "key");
  const std::string dearmored = fs::Join(work.path(), "key.gpg");
  const std::string stored = hostPath(keyring);

  // Whether file holds the publisher's key and nothing else.
  auto holdsExactlyTheKey = [&](const std::string& file) {
    exe::Output shown =
        ctx().Execute(exe::Cmd{.Args = gpg(home, {"--show-keys", "--with-colons", file})});
    // A file that gpg cannot list, such as a keyring not stored yet, counts as not holding the
    // key, which leads to a fetch.
    if (shown.Err) return false;
    const std::vector<std::string> keys = primaryKeyFingerprints(shown.Stdout);
    // Exactly one primary key is required: a file with the right key and a second one is refused,
    // since apt would accept signatures by both.
    if (keys.size() == 1 && keys.front() == fingerprint) return true;
    Logger().Warnf("The key file %q holds the keys %v, not exactly the key %s", file, keys,
                   fingerprint);
    return false;
  };

  for (int round = 0; round < kKeyImportRounds; ++round) {
    if (holdsExactlyTheKey(stored)) return OkStatus();
    (void)fs::Os().RemoveAll(keyFile);
    // The old key file is gone by now, so a fetch that writes nothing cannot pass with an earlier
    // round's download. An error returned by fetch ends the import at once; a bad file just uses
    // up the round.
    if (std::optional<Error> err = fetch(work.path(), home, keyFile)) return std::unexpected(*err);
    if (!holdsExactlyTheKey(keyFile)) continue;

    // apt reads binary keyrings under the name the source line gives.
    auto content = fs::Os().ReadFile(keyFile);
    if (!content) continue;
    // Surrounding white space is ignored when looking for the armor header; a binary key is stored
    // as it was fetched.
    if (TrimSpace(*content).starts_with("-----BEGIN PGP")) {
      exe::Output out = ctx().Execute(
          exe::Cmd{.Args = gpg(home, {"--yes", "--output", dearmored, "--dearmor", keyFile})});
      if (!ranToEnd(out)) return std::unexpected(*out.Err);
      // gpg ran but refused the conversion, so a fresh download is tried; a gpg that did not run
      // to its end has already ended the import above.
      if (out.Err) continue;
      content = fs::Os().ReadFile(dearmored);
      if (!content) continue;
    }
    if (auto s = fs::Os().MkdirAll(hostPath(kAptKeyringDir), 0755); !s) return s;
    // The atomic replacement keeps an apt running at the same time from reading half a keyring.
    if (auto s = fs::WriteFileAtomic(stored, *content, withMode(0644)); !s) {
      return s;
    }
  }
  // The last round's write has no following round to confirm it, so it is checked here.
  if (holdsExactlyTheKey(stored)) return OkStatus();
  return std::unexpected(
      Error("Fatal: docker repository key import from " + source + " failed after 3 iterations"));
}

}  // namespace nuvra::setup
