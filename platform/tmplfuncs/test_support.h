/*
 * Gives tests repeatable options and a one-call way to parse and run a template, with parse and
 * execution errors returned through the same Result.
 */
#pragma once

#include <string>
#include <string_view>

#include "platform/texttemplate/template.h"
#include "platform/tmplfuncs/tmplfuncs.h"
#include "testing/testutil/fake_clock.h"

// What the function tests share: a fixed clock and zone, and rendering.
namespace nuvra::tmplfuncs::fixture {

// 2009-11-10 23:00:00.5 UTC.
inline constexpr int64_t kNow = 1257894000'500000000;

inline Options TestOptions() {
  Options o;
  // Static because the options hold only a pointer to the clock, which must outlive each returned
  // copy.
  static const testutil::FakeClock clock{Clock::WallTime(std::chrono::nanoseconds(kNow))};
  o.clock = &clock;
  o.local_zone = "Europe/Berlin";
  return o;
}

inline Result<std::string> Render(const texttemplate::FuncMap& funcs, std::string_view text,
                                  const Value& data = Value()) {
  texttemplate::Template t("t");
  t.Funcs(funcs);
  if (auto s = t.Parse(text); !s) return std::unexpected(s.error());
  return t.Execute(data);
}

}  // namespace nuvra::tmplfuncs::fixture
