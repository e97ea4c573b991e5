#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent/pkg/utils/udev/udev.h"

// Kernel device events that a test sends itself, through a socket pair in
// place of the kernel's netlink socket.
namespace nuvra::fake_udev {

// A kernel uevent message: the "<action>@<devpath>" header and the
// key=value pairs, each ended by a NUL byte.
inline std::string KernelMessage(const std::string& action, const std::string& devpath,
                                 const std::string& subsystem, const std::string& devtype,
                                 const std::string& devname) {
  std::string m = action + "@" + devpath;
  m.push_back('\0');
  for (const auto& kv : {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem,
                         "DEVTYPE=" + devtype, "DEVNAME=" + devname, std::string("SEQNUM=7")}) {
    m += kv;
    m.push_back('\0');
  }
  return m;
}

// An event source fed by the test: each message carries the sender's port
// id in front (0: the kernel).
class PairSource final : public udev::EventSource {
 public:
  PairSource() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_); }
  ~PairSource() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const override { return fds_[0]; }
  Result<std::optional<udev::RawMessage>> Receive() override {
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 4) return std::nullopt;
    udev::RawMessage m;
    std::memcpy(&m.sender_pid, buf.data(), 4);
    m.data = buf.substr(4, static_cast<size_t>(n) - 4);
    return m;
  }
  // The descriptor a Sender writes to; stays valid while the source lives.
  int writer() const { return fds_[1]; }

 private:
  int fds_[2];
};

struct Sender {
  int fd;
  // False when the message could not be sent whole.
  bool Send(const std::string& data, uint32_t pid = 0) const {
    std::string m(4, '\0');
    std::memcpy(m.data(), &pid, 4);
    m += data;
    return ::send(fd, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size());
  }
};

}  // namespace nuvra::fake_udev
