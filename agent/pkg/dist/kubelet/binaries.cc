/*
 * Puts the kubelet, kubectl and the CNI plugins on the node, from downloaded archives or from a
 * container image. extractKubeletAndCNI tries the configured URL of each set; extractFilesFromURL
 * then downloads, checks the digest, unpacks the chosen members into a scratch directory and hands
 * that to an install callback. Whatever the URLs did not deliver is left to one container run,
 * whose shell copies the files into mounted host directories.
 */
#include "agent/pkg/dist/kubelet/binaries.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/utils/registry_login.h"
#include "agent/pkg/utils/strings.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/service/filemanager/filemanager.h"
#include "common/pkg/util/tls.h"
#include "platform/digest/digest.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/url/url.h"

namespace nuvra::kubelet {

// Runs inside the image with the host's directories mounted under /host. A link is removed before
// the comparison, since cmp would follow it and could find its target equal. The rm before each cp
// makes a new file, so a binary that is still running is not opened for writing. Trouble with
// kubectl is ignored, while a failure with the kubelet exits with 1 and so fails the container.
const char* const kKubeletContainerScript =
    R"(echo "Checking kubectl binary"
if [ -L /host/nuvra_dir/bin/kubectl ]; then
  if ! rm /host/nuvra_dir/bin/kubectl; then
    echo "Failed to delete kubectl link, ignoring"
  fi
fi
if ! cmp /usr/local/bin/kubectl /host/nuvra_dir/bin/kubectl >/dev/null 2>&1; then
  echo "Updating kubectl binary"
  if ! (rm -f /host/nuvra_dir/bin/kubectl && cp -Lp /usr/local/bin/kubectl /host/nuvra_dir/bin/); then
    echo "Updating kubectl failed, ignoring"
  fi
fi
echo "Checking kubelet binary"
if [ -L /host/nuvra_dir/bin/kubelet ]; then
  if ! rm /host/nuvra_dir/bin/kubelet; then
    echo "Failed to delete kubelet link, exiting"
    exit 1
  fi
fi
if ! cmp /usr/local/bin/kubelet /host/nuvra_dir/bin/kubelet >/dev/null 2>&1; then
  echo "Updating kubelet binary"
  if ! (rm -f /host/nuvra_dir/bin/kubelet && cp -Lp /usr/local/bin/kubelet /host/nuvra_dir/bin/); then
    echo "Updating kubelet failed, exiting"
    exit 1
  fi
fi)";

namespace {

// Freeing also closes a reader that is still open, so the early returns of the extraction need no
// cleanup of their own.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for an error, and building a std::string from a null pointer is
// undefined.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// An entry name that would reach outside the destination.
bool isHostileName(std::string_view name) {
  if (name.starts_with("/")) return true;
  // Compares whole components, so "a/../b" is refused but "a..b" passes. After the last component
  // start becomes size + 1, which ends the loop, for an empty name after one pass.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The system's trusted roots plus pem's certificates.
std::shared_ptr<util::CertPool> systemRootsWith(const std::vector<std::string>& pems) {
  auto pool = std::make_shared<util::CertPool>();
  // The environment variable that OpenSSL itself honours comes before its built-in path.
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  // Without the system's bundle the pool holds only the configured
  // certificates.
  if (auto bundle = fs::Os().ReadFile(file); bundle) {
    if (auto roots = util::CertPool::FromPEM(*bundle); roots) *pool = std::move(*roots);
  }
  for (const std::string& pem : pems) {
    // One unreadable certificate is logged and skipped, so the others still reach the pool.
    auto extra = util::CertPool::FromPEM(pem);
    if (!extra) {
      Logger().Warnf("Ignoring a binary repository certificate that cannot be read: %v",
                     extra.error());
      continue;
    }
    for (const auto& cert : extra->certs()) pool->Add(cert.get());
  }
  return pool;
}

// A configured digest as the digest package writes it.
std::string lowerHex(std::string_view text) {
  std::string out(TrimSpace(text));
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Runs the script in bash and, on failure, puts its stderr into the error, since the exit status
// alone would not tell the cause.
Status shellStep(const exe::Context& ctx, const std::string& script) {
  exe::Output out = ctx.Execute(exe::Bash{.Script = script});
  if (out.Err) {
    return std::unexpected(Error::Wrap(*out.Err, Sprintf(", command stderr: %s\n", out.Stderr)));
  }
  return {};
}

}  // namespace

// Returns names.size() when nothing matches, so callers compare against the size. The match is
// exact: "./kubelet" is not "kubelet".
size_t findFname(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The listed names are the prefixes here, not the argument: with "cni/" in the list, "cni/bridge"
// yields its index. The first match wins, and names.size() again means none.
size_t findFnameByPrefix(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (name.starts_with(names[i])) return i;
  }
  return names.size();
}

// Writes the data of the archive's current entry into an existing directory, under the entry's
// base name: "node/bin/kubelet" becomes directory/kubelet, and a later entry with the same base
// name overwrites it. The header must belong to the entry the reader stands on, because the data
// is read from there. The mode applies when open creates the file, reduced by the umask.
Status extractSingleFile(const std::string& archivePath, const std::string& directory,
                         archive_entry* header, archive* a) {
  const std::string entryName = archive_entry_pathname(header);
  auto fail = [&](const Error& cause) {
    return std::unexpected(
        Errorf("Error extracting file %q from a tgz file %q: %v", entryName, archivePath, cause));
  };
  const std::string path = fs::Join(directory, fs::Base(entryName));
  const mode_t perm = archive_entry_perm(header) & 07777;
  // Never through a link that something else left in the scratch directory.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.valid()) return fail(Error::Errno(errno, "open", path));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    // Zero ends this entry's data, not the archive; the caller goes on with the next header.
    if (n == 0) break;
    if (n < 0) return fail(Error(archiveError(a)));
    for (la_ssize_t off = 0; off < n;) {
      // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
      // sends the remaining 25536 from offset 40000.
      const ssize_t w = ::write(fd.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::Errno(errno, "write", path));
      }
      off += w;
    }
  }
  // The times are set after the last write, which would otherwise move mtime to now. An archive
  // without access times gets mtime for both.
  const struct timespec mtime { archive_entry_mtime(header), archive_entry_mtime_nsec(header) };
  const struct timespec atime =
      archive_entry_atime_is_set(header) != 0
          ? timespec{archive_entry_atime(header), archive_entry_atime_nsec(header)}
          : mtime;
  const std::array<struct timespec, 2> times = {atime, mtime};
  (void)::futimens(fd.get(), times.data());
  // Some file systems report a failed write as late as close, so its result counts. Release takes
  // the descriptor from the guard, which would otherwise close it a second time.
  if (::close(fd.Release()) != 0) return fail(Error::Errno(errno, "close", path));
  return {};
}

// Reads the archive once, front to back. A listed file lands directly in destination; a listed
// directory is created there and remembered in folders, and later entries below it keep their
// inner layout. The directory's own entry must therefore come before its contents. Links and
// special files are passed over, and a listed name that the archive lacks raises no error here.
Status extractFileOrFolderFromTgz(const std::string& archivePath,
                                  const std::vector<std::string>& names,
                                  const std::string& destination) {
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::Errno(errno, "open", archivePath));
  // Declared after fd, so the reader is destroyed first, while its descriptor is still open.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // With this format an archive without any bytes ends as ARCHIVE_EOF, with no entries, where it
  // would otherwise be an unrecognised format.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(Error(archiveError(a.get())));
  }
  auto readFailure = [&](const std::string& cause) {
    return std::unexpected(Errorf("Error reading tgz file %q: %v", archivePath, cause));
  };
  std::vector<std::string> folders;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable header, so the entry is processed.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return readFailure(archiveError(a.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    // Checked before the selection, so one such name fails the whole archive even if nobody asked
    // for that entry. Files unpacked before it stay in destination.
    if (isHostileName(name)) {
      return readFailure(Sprintf("member %q reaches outside the destination", name));
    }
    // A hard link can carry the type of a regular file, so the link field is asked separately from
    // the type.
    const bool isLink = archive_entry_hardlink(entry) != nullptr;
    const mode_t type = archive_entry_filetype(entry);
    const bool regular = !isLink && type == AE_IFREG;
    const bool directory = !isLink && type == AE_IFDIR;
    const mode_t perm = archive_entry_perm(entry) & 07777;
    if (findFname(names, name) < names.size()) {
      if (regular) {
        if (auto s = extractSingleFile(archivePath, destination, entry, a.get()); !s) return s;
      } else if (directory) {
        const std::string dir = fs::Join(destination, fs::Base(name));
        if (auto s = fs::Os().MkdirAll(dir, perm); !s) {
          return std::unexpected(Errorf("Error extracting directory %q from a tgz file %q: %v",
                                        name, archivePath, s.error()));
        }
        folders.push_back(name);
      }
      continue;
    }
    const size_t i = findFnameByPrefix(folders, name);
    if (i == folders.size()) continue;
    const std::string folderDir = fs::Join(destination, fs::Base(folders[i]));
    // For the folder "cni" and the entry "cni/lib/x", rel is "/lib/x", which is then placed below
    // the folder's directory in destination.
    const std::string rel = name.substr(folders[i].size());
    if (regular) {
      // An archive may list a file without an entry for its parent directory, so the parent is
      // made here.
      const std::string dir = fs::Join(folderDir, fs::Dir(rel));
      if (auto s = fs::Os().MkdirAll(dir, 0755); !s) return s;
      if (auto s = extractSingleFile(archivePath, dir, entry, a.get()); !s) return s;
    } else if (directory) {
      if (auto s = fs::Os().MkdirAll(fs::Join(folderDir, rel), perm); !s) return s;
    }
  }
  if (archive_read_close(a.get()) != ARCHIVE_OK) return readFailure(archiveError(a.get()));
  return {};
}

// The set picks the configuration keys for digest and members and names the scratch directory. The
// callback runs after the whole archive is unpacked and must copy what it needs, because the
// scratch directory is deleted once it succeeds. If it fails, the directory stays until the next
// run clears it.
Status Controller::extractFilesFromURL(
    const config::Config& cfg, const std::string& rawURL, const std::string& set,
    const std::function<Status(const std::string&)>& install) const {
  std::optional<filemanager::Credentials> creds;
  // The first login whose prefix fits wins, so a more specific prefix has to be configured before
  // a general one. Without a match the download gets no credentials.
  for (const auto& login : cfg.GetRepositoryLoginParams()) {
    if (rawURL.starts_with(login.URLPrefix)) {
      creds = filemanager::Credentials{login.UserName, login.Password};
      break;
    }
  }
  auto parsed = url::Parse(rawURL);
  if (!parsed) return std::unexpected(parsed.error());

  const std::string nuvraDir = cfg.NuvraDir();
  filemanager::Options options;
  options.StoragePath = fs::Join(nuvraDir, "var/lib");
  options.RequestTimeout = Duration{30 * Duration::kSecond};
  options.DialTimeout = Duration{30 * Duration::kSecond};
  options.MaxIdleConns = 100;
  options.IdleConnTimeout = Duration{90 * Duration::kSecond};
  options.TLSHandshakeTimeout = Duration{10 * Duration::kSecond};
  options.KeepAlive = Duration{10 * Duration::kSecond};
  if (parsed->scheme == "https") {
    std::vector<std::string> pems;
    // Certificates are gathered from all entries whatever their hostname, whereas Insecure counts
    // just for the entry that names this URL's host. Without any certificate RootCAs stays as the
    // options start out.
    for (const auto& entry : cfg.GetRepositoryTLSParams()) {
      if (!entry.Certificate.empty()) pems.push_back(entry.Certificate);
      if (entry.Hostname == parsed->host && entry.Insecure) options.InsecureSkipVerify = true;
    }
    if (!pems.empty()) options.RootCAs = systemRootsWith(pems);
  }
  auto manager = filemanager::NewFileManager(options);
  if (!manager) return std::unexpected(manager.error());
  auto archivePath = (*manager)->FetchFile(rawURL, creds ? &*creds : nullptr);
  if (!archivePath) return std::unexpected(archivePath.error());

  // An unset or blank digest skips the comparison. A configured one is checked before anything is
  // unpacked.
  if (const std::string want = lowerHex(cfg.GetString("nuvra^binary^" + set + "^sha256"));
      !want.empty()) {
    auto sum = digest::Sha256HexOfFile(*archivePath);
    if (!sum) return std::unexpected(sum.error());
    if (*sum != want) {
      // A cached file that does not match would fail every later restart
      // too; the next one downloads it afresh.
      (void)fs::Os().RemoveAll(*archivePath);
      return std::unexpected(
          Errorf("sha256 checksum of %s does not match: calculated '%s', "
                 "expected '%s'",
                 rawURL, *sum, want));
    }
  }

  const auto members = cfg.GetStringSlice("nuvra^binary^" + set + "^source^path");
  const std::string scratch = fs::Join(nuvraDir, "var/tmp/" + set);
  // Whatever an earlier, failed run left in the scratch directory must not
  // be installed with this archive.
  (void)ctx_.Execute(exe::Bash{.Script = "rm -rf " + utils::QuoteArgumentForShell(scratch)});
  if (auto s = fs::Os().MkdirAll(scratch, 0750); !s) return s;
  if (auto s = extractFileOrFolderFromTgz(*archivePath, members, scratch); !s) return s;
  if (auto s = install(scratch); !s) return s;
  (void)ctx_.Execute(exe::Bash{.Script = "rm -rf " + utils::QuoteArgumentForShell(scratch)});
  return {};
}

// Tries the URL of each set first and falls back to the image. A failed download is an error at
// once if no image is configured, and otherwise a warning. For example, if the CNI archive
// installs and no kubelet URL is set, the container runs with the kubelet script alone.
Status Controller::extractKubeletAndCNI(const config::Config& cfg,
                                        const std::string& clientConfigDir) const {
  const std::string nuvraDir = cfg.NuvraDir();
  const std::string binDir = fs::Join(nuvraDir, "bin");
  const std::string optDir = fs::Join(rootDir_, "opt");
  const std::string cniDir = fs::Join(optDir, "cni");
  const std::string cniBinDir = fs::Join(rootDir_, kCNIBinDir);
  const std::string kubeletURL = cfg.GetString("nuvra^binary^kubelet^source^url");
  const std::string cniURL = cfg.GetString("nuvra^binary^cni^source^url");
  const std::string image = cfg.GetString("nuvra^docker_image^hyperkube");
  const auto q = [](const std::string& s) { return utils::QuoteArgumentForShell(s); };

  (void)ctx_.Execute(exe::Bash{.Script = "mkdir -p " + q(binDir) + " " + q(cniDir)});

  // These two strings are the work still open. A successful download clears its own, and what
  // remains becomes the container's command.
  std::string kubeletScript = kKubeletContainerScript;
  std::string cniLine = kCNIContainerLine;

  if (!kubeletURL.empty()) {
    auto installKubelet = [&](const std::string& scratch) -> Status {
      // Both binaries are required here: a missing kubectl fails the install, although the
      // container script would ignore it.
      for (const char* name : {"kubelet", "kubectl"}) {
        if (auto s = shellStep(ctx_, "cp -ar " + q(fs::Join(scratch, name)) + " " + q(binDir));
            !s) {
          return s;
        }
      }
      return {};
    };
    auto s = extractFilesFromURL(cfg, kubeletURL, kKubeletSet, installKubelet);
    if (s) {
      Logger().Infof("Extracted kubelet from %s", kubeletURL);
      kubeletScript.clear();
    } else if (image.empty()) {
      return std::unexpected(
          Error::Wrap(s.error(), Sprintf("Cannot extract kubelet from %s", kubeletURL)));
    } else {
      Logger().Warnf("Cannot extract kubelet from %s: %v", kubeletURL, s.error());
      Logger().Warn("Will try to use hyperkube image");
    }
  }

  if (!cniURL.empty()) {
    auto installCNI = [&](const std::string& scratch) -> Status {
      // The copy gives the directory the scratch directory's mode; the
      // kubelet and every user must still reach the plugins.
      return shellStep(ctx_, "mkdir -p " + q(cniBinDir) + " && cp -ar " + q(scratch + "/.") + " " +
                                 q(cniBinDir) + " && chmod 0755 " + q(cniBinDir));
    };
    auto s = extractFilesFromURL(cfg, cniURL, kCNISet, installCNI);
    if (s) {
      Logger().Infof("Extracted cni from %s", cniURL);
      cniLine.clear();
    } else if (image.empty()) {
      return std::unexpected(Error::Wrap(s.error(), Sprintf("Cannot extract cni from %s", cniURL)));
    } else {
      Logger().Warnf("Cannot extract cni from %s: %v", cniURL, s.error());
      Logger().Warn("Will try to use hyperkube image");
    }
  }

  // Both sets came from their URLs, so no container is needed.
  if (cniLine.empty() && kubeletScript.empty()) return {};
  // Reached without an image just when a set that is still open had no URL, since a failed
  // download has already returned above. If both sets are open, the kubelet is the one named.
  if (image.empty()) {
    // A container of no image fails with a text that names nothing useful.
    const char* set = kubeletScript.empty() ? kCNISet : kKubeletSet;
    return std::unexpected(
        Errorf("Cannot extract %s: neither nuvra.binary.%s.source.url nor "
               "nuvra.docker_image.hyperkube is configured",
               set, set));
  }
  utils::DockerLoginParams params = cfg.GetDockerLoginParams();
  exe::DockerRun run;
  run.Config = clientConfigDir;
  // The mount targets have to agree with the paths in the container script, which writes to
  // /host/nuvra_dir/bin.
  run.Volume = {optDir + ":/host/opt:rw", nuvraDir + ":/host/nuvra_dir:rw"};
  run.Privileged = true;
  run.AutoRm = true;
  run.Options = {"--entrypoint", "/bin/sh"};
  run.Image = image;
  // The entrypoint is /bin/sh, so these are its arguments: the CNI line first, then the kubelet
  // script, either of which may be empty.
  run.RunCmd = {"-c", cniLine + "\n" + kubeletScript};
  // Through the node's own runtime: a containerd node has no docker.
  const Duration limit{600 * Duration::kSecond};
  const system::ContainerRuntime* runtime = system::GetContainerRuntime();
  // An unknown runtime, given as null, is treated like Docker.
  exe::Output out =
      runtime != nullptr && !runtime->IsDocker()
          ? utils::CtrRunWithLogin(ctx_, utils::CtrRunFromDockerRun(run), params, limit)
          : utils::DockerRunWithLogin(ctx_, run, params, limit);
  Logger().Debugf("Extracting kubelet binary from container %q, stdout: %q", image, out.Stdout);
  Logger().Debugf("Extracting kubelet binary from container %q, stderr: %q", image, out.Stderr);
  if (out.Err) {
    return std::unexpected(Error::Wrap(
        *out.Err,
        Sprintf("could not extract kubelet from docker image %s: %s", image, out.Stderr)));
  }
  return {};
}

}  // namespace nuvra::kubelet
