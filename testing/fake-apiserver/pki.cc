/*
 * Creates a throwaway certificate authority with a server and a client certificate by running the
 * openssl program. MakePKI issues the commands in dependency order through Openssl, which uses
 * RunProgram to start the child and collect its output for error messages. The files stay in the
 * given directory, and the texts a kubeconfig embeds are read back into the result.
 */
#include "testing/fake-apiserver/pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/format.h"

extern char** environ;

namespace nuvra::fake_apiserver {
namespace {

Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot read " + path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Status Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return std::unexpected(Error("cannot write " + path));
  return {};
}

// args must hold at least the subcommand, which is args[1] once the program name is put in front.
Status Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string output;
  auto rc = RunProgram(args, &output);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) {
    return std::unexpected(Error(Sprintf("openssl %s failed (%d): %s", args[1], *rc, output)));
  }
  return {};
}

}  // namespace

// argv must not be empty; its first entry is looked up in PATH. Standard output and standard error
// arrive mixed in output.
Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets only the copies
  // made as 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::Errno(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  int err = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return std::unexpected(Error::Errno(err, "exec", argv[0]));
  }
  std::string out;
  char buf[4096];
  // Drained before waitpid, because a child that fills the pipe would block and never exit. End of
  // file comes only when all write ends are closed, hence the parent's close above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = std::move(out);
  // Death by a signal is reported as shells do: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<PKI> MakePKI(const std::string& dir, const std::string& serverNames,
                    const std::string& node) {
  PKI pki;
  pki.Dir = dir;
  pki.CAFile = dir + "/ca.pem";
  pki.ServerCertFile = dir + "/server.pem";
  pki.ServerKeyFile = dir + "/server.key";
  pki.ClientCertFile = dir + "/client.pem";
  pki.ClientKeyFile = dir + "/client.key";
  auto req = [&](std::vector<std::string> extra) {
    // "-nodes" leaves the key unencrypted, so openssl asks for no passphrase.
    std::vector<std::string> a = {
        "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    a.insert(a.end(), extra.begin(), extra.end());
    return Openssl(std::move(a));
  };
  auto sign = [&](const std::string& name, const std::string& ext) -> Status {
    // Extensions come from a file because x509 -req does not copy those of the request by default.
    if (auto st = Write(dir + "/" + name + ".ext", ext); !st) return st;
    return Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", pki.CAFile, "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out",
                    dir + "/" + name + ".pem", "-extfile", dir + "/" + name + ".ext"});
  };
  // The list is evaluated in order before the loop starts, so the authority exists before anything
  // is signed. The first failure is the one returned.
  for (Status st :
       {req({"-x509", "-keyout", dir + "/ca.key", "-out", pki.CAFile, "-days", "2", "-subj",
             "/CN=fake-cluster-ca"}),
        req({"-keyout", pki.ServerKeyFile, "-out", dir + "/server.csr", "-subj",
             "/CN=kube-apiserver"}),
        sign("server", "subjectAltName=" + serverNames +
                           "\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"),
        req({"-keyout", pki.ClientKeyFile, "-out", dir + "/client.csr", "-subj",
             "/O=system:nodes/CN=system:node:" + node}),
        sign("client", "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n")}) {
    if (!st) return std::unexpected(st.error());
  }
  for (auto [path, out] :
       {std::pair{pki.CAFile, &pki.CAPEM}, std::pair{pki.ClientCertFile, &pki.ClientCertPEM},
        std::pair{pki.ClientKeyFile, &pki.ClientKeyPEM}}) {
    auto text = Slurp(path);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  return pki;
}

}  // namespace nuvra::fake_apiserver
