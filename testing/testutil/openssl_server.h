#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/temp_dir.h"

extern char** environ;

namespace nuvra::testutil {

// openssl s_server on 127.0.0.1 at a port the kernel picked (port 0), read
// from the "ACCEPT host:port" line the server prints once it listens, so
// that no port is guessed free beforehand. Stopped by its process id.
class OpensslServer {
 public:
  // args: the server's options besides -accept (-cert, -key, -www, ...);
  // dir: its working directory when not empty; answer: when not empty, what
  // it reads from its standard input, which then stays open so that the
  // server never sees its end.
  explicit OpensslServer(std::vector<std::string> args, const std::string& dir = "",
                         const std::string& answer = "") {
    args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = out_ / "stdout";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (answer.empty()) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else if (::pipe2(in, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (::posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) {
      ::close(in[0]);
      // The answer waits in the pipe until a client has connected.
      (void)!::write(in[1], answer.data(), answer.size());
      stdin_ = in[1];
    }
    for (int i = 0; i < 1000 && pid_ > 0 && port_ == 0; ++i) {
      port_ = ReadPort(out);
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;
  ~OpensslServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // 0 when the server did not start listening.
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static int ReadPort(const std::string& out) {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("ACCEPT ")) continue;
      const size_t colon = line.rfind(':');
      if (colon == std::string::npos) return 0;
      return std::atoi(line.c_str() + colon + 1);
    }
    return 0;
  }

  TempDir out_{"nuvra-openssl-server"};
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace nuvra::testutil
