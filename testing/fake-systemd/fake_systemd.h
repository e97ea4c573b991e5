#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

// A stand-in for the service manager where none runs: a private message bus
// (dbus-daemon) and, on it, the name org.freedesktop.systemd1 serving the
// ExecStart, Environment and EnvironmentFiles properties of the units the
// test declares, in the real wire format.
namespace nuvra::testutil {

// What the fake reports for one unit.
struct FakeUnit {
  std::string path;               // ExecStart's program; empty: no ExecStart
  std::vector<std::string> args;  // the first is the program's own name
  bool ignore = false;            // the "-" prefix
  std::vector<std::string> environment;
  std::vector<std::string> files;
};

class FakeSystemd {
 public:
  // The bus socket and its configuration live in dir, which must exist.
  explicit FakeSystemd(std::string dir);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // The unit "<name>.service"; declare every unit before Start. The test
  // may change what it reports at any time while no call is in flight.
  FakeUnit& Unit(const std::string& name) { return units_[name]; }

  // Starts the bus and the service; Stop ends both (the destructor too).
  [[nodiscard]] Status Start();
  void Stop();

  // The bus's address, for utils::SetSystemBusAddress.
  const std::string& Address() const { return address_; }

 private:
  void serve(std::atomic<int>& ready);

  std::string dir_;
  std::string address_;
  std::map<std::string, FakeUnit> units_;
  pid_t daemon_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
};

}  // namespace nuvra::testutil
