#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace nuvra {

// A span of time with Go's text form (1m30.5s, 250ms, 0s).
struct Duration {
  int64_t ns = 0;

  static constexpr int64_t kNanosecond = 1;
  static constexpr int64_t kMicrosecond = 1000;
  static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr int64_t kSecond = 1000 * kMillisecond;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  template <class Rep, class Period>
  static Duration From(std::chrono::duration<Rep, Period> d) {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  }
  std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  double Seconds() const { return static_cast<double>(ns) / 1e9; }
  std::string String() const;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Go's time.ParseDuration: sign, then decimal numbers each with a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone needs no unit. On failure the
// error text never repeats the input.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// One argument of Sprintf. It refers to the caller's data for the duration
// of the call; nothing is copied except small scalars and the text of
// values that format themselves through a String() member.
class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kValue, kError, kDuration, kStrings };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool b) : kind_(Kind::kBool), b_(b) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c) {}
  FmtArg(signed char i) : kind_(Kind::kInt), i_(i) {}
  FmtArg(short i) : kind_(Kind::kInt), i_(i) {}
  FmtArg(int i) : kind_(Kind::kInt), i_(i) {}
  FmtArg(long i) : kind_(Kind::kInt), i_(i) {}
  FmtArg(long long i) : kind_(Kind::kInt), i_(i) {}
  FmtArg(unsigned char u) : kind_(Kind::kUint), u_(u) {}
  FmtArg(unsigned short u) : kind_(Kind::kUint), u_(u) {}
  FmtArg(unsigned u) : kind_(Kind::kUint), u_(u) {}
  FmtArg(unsigned long u) : kind_(Kind::kUint), u_(u) {}
  FmtArg(unsigned long long u) : kind_(Kind::kUint), u_(u) {}
  FmtArg(float f) : kind_(Kind::kFloat), f_(f), float32_(true) {}
  FmtArg(double f) : kind_(Kind::kFloat), f_(f) {}
  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const Value& v) : kind_(Kind::kValue), v_(&v) {}
  FmtArg(const Error& e) : kind_(Kind::kError), e_(&e) {}
  FmtArg(const std::optional<Error>& e)
      : kind_(e ? Kind::kError : Kind::kNil), e_(e ? &*e : nullptr) {}
  FmtArg(Duration d) : kind_(Kind::kDuration), i_(d.ns) {}
  FmtArg(const std::vector<std::string>& l) : kind_(Kind::kStrings), l_(&l) {}
  // Anything with a String() member prints as that text (Go's Stringer).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::same_as<T, Value>) && (!std::same_as<T, Duration>)
  FmtArg(const T& t) : kind_(Kind::kString), owned_(t.String()), s_(owned_) {}

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o) {
    kind_ = o.kind_;
    b_ = o.b_;
    i_ = o.i_;
    u_ = o.u_;
    f_ = o.f_;
    float32_ = o.float32_;
    owned_ = o.owned_;
    s_ = o.s_.data() == o.owned_.data() ? std::string_view(owned_) : o.s_;
    v_ = o.v_;
    e_ = o.e_;
    l_ = o.l_;
    return *this;
  }

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool float32() const { return float32_; }
  std::string_view s() const { return s_; }
  const Value& v() const { return *v_; }
  const Error& e() const { return *e_; }
  const std::vector<std::string>& l() const { return *l_; }

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  std::string owned_;
  std::string_view s_;
  const Value* v_ = nullptr;
  const Error* e_ = nullptr;
  const std::vector<std::string>* l_ = nullptr;
};

// Go-style formatting: the verbs %v %+v %s %d %q %x %X %o %t %c %e %f %g %T
// and %%, with flags (- + # 0 blank), width and precision. Mismatches print
// as Go does ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)").
std::string SprintfV(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return SprintfV(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// fmt.Errorf without %w: a plain error with the formatted text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// Go's %v of one argument.
std::string ToText(const FmtArg& a);

// strconv.Quote: double quotes with Go's backslash escapes; printable
// non-ASCII stays as it is, invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view s);

// strconv.FormatFloat(f, 'g', -1, 64) as %v prints it (1e+06, 123456, 1e-05).
std::string FormatFloat(double f, int bits = 64);

}  // namespace nuvra
