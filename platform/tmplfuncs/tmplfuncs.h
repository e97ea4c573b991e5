#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "platform/texttemplate/template.h"

// Two function libraries for templates.
//
// GenericFuncMap: the whole generic library template authors know from Go
// templates: strings and their cases, lists, dictionaries, integer and
// decimal arithmetic, encodings (Base64, Base32, JSON, digests), logic,
// regular expressions (RE2), points in time and durations, semantic
// versions, cryptography (bcrypt, keys, certificates, AES, UUIDs), paths,
// URLs, the process environment and host-name look-ups. Argument orders
// suit the pipe form, which puts the operand last:
// {{ .x | default "y" }}, {{ .s | trimPrefix "v" }}, {{ .t | indent 4 }}.
//
// FilterFuncMap: thirty small text and number filters (title, yesno,
// pluralize, filesizeformat ...). They never fail: an argument of the wrong
// kind gives the empty text.
//
// Values have no type for points in time; a point in time travels between the
// functions as its default text "2006-01-02 15:04:05.999999999 -0700 MST"
// (what {{ now }} prints), and the date functions also take Unix seconds and
// RFC 3339 texts.
namespace nuvra::tmplfuncs {

struct Options {
  // Where "now" reads the time; the system's clock when null. It must
  // outlive the functions.
  const Clock* clock = nullptr;
  // Where the compiled zone files are.
  std::string zoneinfo_dir = "/usr/share/zoneinfo";
  // The zone "date" and "now" use; empty means the process's zone (TZ, then
  // /etc/localtime).
  std::string local_zone;
};

texttemplate::FuncMap GenericFuncMap(const Options& options = {});
texttemplate::FuncMap FilterFuncMap();

// What the functions count as empty: null, false, 0, 0.0 and empty texts,
// lists and maps.
bool IsEmpty(const Value& v);

}  // namespace nuvra::tmplfuncs
