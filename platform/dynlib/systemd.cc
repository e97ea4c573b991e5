// libsystemd's bus client, opened on first use: it brings libgcrypt, libcap,
// liblz4, libzstd and liblzma along, and only the runs that ask the
// service manager about a unit need it.

#include <systemd/sd-bus.h>

#include <cstdarg>

#include "platform/dynlib/dynlib.h"

namespace {

// The constructor is constexpr and stores just the name, so this global does no work at start-up;
// the first Symbol call opens the library.
nuvra::dynlib::Library systemd("libsystemd.so.0");

}  // namespace

// Callers link against these definitions, which carry the names and signatures declared in
// sd-bus.h. Each looks up its symbol on its own first call, so a symbol the installed library
// lacks ends the process only when that function is used. The ret inside the lists is the C
// function's parameter: the macro replaces its own ret with int and leaves the tokens of other
// arguments alone.
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_new, (sd_bus * *ret), (ret))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_open_system, (sd_bus * *ret), (ret))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_set_address, (sd_bus * bus, const char* address),
                     (bus, address))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_set_bus_client, (sd_bus * bus, int b), (bus, b))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_start, (sd_bus * bus), (bus))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_is_open, (sd_bus * bus), (bus))
NUVRA_DYNLIB_FORWARD(systemd, sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus))
NUVRA_DYNLIB_FORWARD(systemd, void, sd_bus_error_free, (sd_bus_error * e), (e))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_error_is_set, (const sd_bus_error* e), (e))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_path_encode,
                     (const char* prefix, const char* id, char** path), (prefix, id, path))
NUVRA_DYNLIB_FORWARD(systemd, sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_message_at_end, (sd_bus_message * m, int complete),
                     (m, complete))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_message_enter_container,
                     (sd_bus_message * m, char type, const char* contents), (m, type, contents))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_message_exit_container, (sd_bus_message * m), (m))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_message_peek_type,
                     (sd_bus_message * m, char* type, const char** contents), (m, type, contents))
NUVRA_DYNLIB_FORWARD(systemd, int, sd_bus_message_read_basic,
                     (sd_bus_message * m, char type, void* p), (m, type, p))

// The arguments after the type signature go on as a va_list to the
// library's own form that takes one.
extern "C" int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                                  const char* interface, const char* member,
                                  sd_bus_error* error, sd_bus_message** reply,
                                  const char* types, ...) {
  using CallMethodv = int (*)(sd_bus*, const char*, const char*, const char*, const char*,
                              sd_bus_error*, sd_bus_message**, const char*, va_list);
  // A variadic function cannot hand its "..." on to another one, so the lookup names the va_list
  // form instead of this function. The static is initialised once, even when threads race to the
  // first call.
  static const auto target =
      reinterpret_cast<CallMethodv>(systemd.Symbol("sd_bus_call_methodv"));
  va_list ap;
  va_start(ap, types);
  // The types string alone tells the callee how many arguments to take from ap and of which types.
  // Afterwards ap may only be ended, so the result is kept until va_end has run.
  const int rc = target(bus, destination, path, interface, member, error, reply, types, ap);
  va_end(ap);
  return rc;
}
