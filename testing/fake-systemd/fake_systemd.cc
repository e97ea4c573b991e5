/*
 * Starts a private dbus-daemon and answers on it as the service manager. Start writes the bus
 * configuration, spawns the daemon and runs serve on its own thread, which connects, registers one
 * object per unit, claims the bus name and reports through ready. The property getters read the
 * FakeUnit live, so a changed field shows in the next read. Stop ends the thread first and the
 * daemon after it, and may be called repeatedly.
 */
#include "testing/fake-systemd/fake_systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace nuvra::testutil {
namespace {

using namespace std::chrono_literals;

int getExecStart(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                 sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
  if (!u->path.empty()) {
    sd_bus_message_open_container(reply, 'r', "sasbttttuii");
    sd_bus_message_append_basic(reply, 's', u->path.c_str());
    sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& a : u->args) sd_bus_message_append_basic(reply, 's', a.c_str());
    sd_bus_message_close_container(reply);
    // sd-bus reads a 'b' through a pointer to int, so the address of the bool itself would not do.
    int ignore = u->ignore ? 1 : 0;
    sd_bus_message_append_basic(reply, 'b', &ignore);
    sd_bus_message_append(reply, "ttttuii", uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4},
                          uint32_t{42}, int32_t{1}, int32_t{0});
    sd_bus_message_close_container(reply);
  }
  return sd_bus_message_close_container(reply);
}

int getEnvironment(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* data, sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& e : u->environment) sd_bus_message_append_basic(reply, 's', e.c_str());
  return sd_bus_message_close_container(reply);
}

int getEnvironmentFiles(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "(sb)");
  for (const auto& f : u->files) sd_bus_message_append(reply, "(sb)", f.c_str(), 0);
  return sd_bus_message_close_container(reply);
}

// sd-bus keeps a pointer to this table, so it has to outlive the registration; the offset 0 hands
// each getter the FakeUnit pointer given at registration unchanged.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", getExecStart, 0, 0),
    SD_BUS_PROPERTY("Environment", "as", getEnvironment, 0, 0),
    SD_BUS_PROPERTY("EnvironmentFiles", "a(sb)", getEnvironmentFiles, 0, 0),
    SD_BUS_VTABLE_END,
};

pid_t spawnQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The object path of a unit: every byte outside letters and digits as "_"
// and its two hex digits.
std::string unitObjectPath(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "/org/freedesktop/systemd1/unit/";
  // The name "web-1" ends as web_2d1_2eservice: 2d is the hyphen, 2e the dot before "service".
  for (unsigned char c : name + ".service") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

FakeSystemd::FakeSystemd(std::string dir)
    : dir_(std::move(dir)), address_("unix:path=" + dir_ + "/bus") {}

FakeSystemd::~FakeSystemd() { Stop(); }

Status FakeSystemd::Start() {
  std::filesystem::remove(dir_ + "/bus");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << address_
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  daemon_ = spawnQuietly({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"});
  if (daemon_ <= 0) return std::unexpected(Error("cannot start dbus-daemon"));
  // A local is enough: serve writes ready once, and Start waits for that before it returns.
  std::atomic<int> ready{0};
  stop_ = false;
  server_ = std::thread([this, &ready] { serve(ready); });
  while (ready == 0) std::this_thread::sleep_for(1ms);
  if (ready != 1) {
    Stop();
    return std::unexpected(Error("the fake service manager could not start"));
  }
  return OkStatus();
}

void FakeSystemd::Stop() {
  stop_ = true;
  // Joining comes before the kill, so serve can still close its connection in order; its loop
  // looks at stop_ again after a wait of at most 20 ms.
  if (server_.joinable()) server_.join();
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
}

void FakeSystemd::serve(std::atomic<int>& ready) {
  sd_bus* bus = nullptr;
  int r = -1;
  // The daemon may still be opening its socket, so a failed start is tried again, each time with a
  // new connection object. With pauses of 5 ms, 2000 tries last at least 10 seconds.
  for (int i = 0; i < 2000 && r < 0; ++i) {
    if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    r = sd_bus_start(bus);
    if (r < 0) std::this_thread::sleep_for(5ms);
  }
  for (auto& [name, unit] : units_) {
    if (r >= 0) {
      // Map nodes don't move, so &unit stays valid while the bus holds it.
      r = sd_bus_add_object_vtable(bus, nullptr, unitObjectPath(name).c_str(),
                                   "org.freedesktop.systemd1.Service", kServiceVtable, &unit);
    }
  }
  // The name comes last, so a client that finds it finds the units' objects too.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
  ready = r >= 0 ? 1 : 2;
  while (r >= 0 && !stop_) {
    // A positive result means that something was handled and more may be pending, so the loop
    // waits just when it is 0.
    r = sd_bus_process(bus, nullptr);
    if (r == 0) r = sd_bus_wait(bus, 20000);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace nuvra::testutil
