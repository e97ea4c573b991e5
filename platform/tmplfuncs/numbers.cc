// Number functions beyond the integer arithmetic of generic.cc: sequences,
// octal text, random integers, and floating-point arithmetic done on the
// decimal digits of its operands (so addf 0.1 0.2 is 0.3, not
// 0.30000000000000004).
#include <openssl/bn.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/random.h"
#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {
namespace {

using texttemplate::Args;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Throws instead of returning null, so callers can hand get() straight to the BN_ functions
// without a check.
Bn NewBn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// mantissa * 10^exp, exactly.
struct Decimal {
  // Carries the sign of the whole number. It is null in a default-made Decimal, so it is set from
  // NewBn() before use.
  Bn mantissa;
  // Negative for fractions: 0.25 is mantissa 25 with exp -2.
  int64_t exp = 0;
};

// 10^n.
Bn PowerOfTen(int64_t n, BN_CTX* ctx) {
  // n must not be negative, since the cast to an unsigned word would make it huge; callers pass a
  // difference whose sign they have checked.
  Bn ten = NewBn(), e = NewBn(), out = NewBn();
  BN_set_word(ten.get(), 10);
  BN_set_word(e.get(), static_cast<BN_ULONG>(n));
  BN_exp(out.get(), ten.get(), e.get(), ctx);
  return out;
}

// The shortest decimal that reads back as f.
Result<Decimal> FromFloat(double f) {
  // Infinities and NaN have no digits or exponent for the parsing below to find.
  if (!std::isfinite(f)) {
    return std::unexpected(Error("Cannot create a Decimal from " + FormatFloat(f)));
  }
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that round-trip, so 1234.5
  // becomes "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const size_t point = text.find('.');
  // Dropping the point scales the digits up, so the exponent pays it back: "1.2345e+03" has 4
  // places, giving mantissa 12345 and exp 3 - 4 = -1.
  const int64_t frac =
      point == std::string_view::npos || point > e ? 0 : static_cast<int64_t>(e - point - 1);
  Decimal d;
  d.mantissa = NewBn();
  // BN_dec2bn fills the number it is given when the pointer is not null, so ownership stays with
  // d.mantissa.
  BIGNUM* raw = d.mantissa.get();
  BN_dec2bn(&raw, digits.c_str());
  d.exp = std::strtoll(std::string(text.substr(e + 1)).c_str(), nullptr, 10) - frac;
  return d;
}

// The one rounding to binary happens in strtod: mantissa 3 with exp -1 is read as "3e-1" and gives
// the double nearest 0.3.
double ToDouble(const Decimal& d) {
  char* digits = BN_bn2dec(d.mantissa.get());
  std::string text = digits;
  OPENSSL_free(digits);
  text += "e" + std::to_string(d.exp);
  return std::strtod(text.c_str(), nullptr);
}

// Both at the smaller exponent.
void Align(Decimal& a, Decimal& b, BN_CTX* ctx) {
  // Scaling the operand with the larger exponent keeps both mantissas whole and loses no digit: 12
  // and 5e-1 become 120e-1 and 5e-1.
  Decimal& hi = a.exp > b.exp ? a : b;
  const int64_t lo = std::min(a.exp, b.exp);
  if (hi.exp == lo) return;
  Bn p = PowerOfTen(hi.exp - lo, ctx);
  BN_mul(hi.mantissa.get(), hi.mantissa.get(), p.get(), ctx);
  hi.exp = lo;
}

enum class Op { kAdd, kSub, kMul, kDiv };

// Quotients keep 16 decimal places, the last rounded half away from zero.
constexpr int64_t kDivisionPlaces = 16;

// Operands come by value because Align rewrites them in place. Sums, differences and products are
// exact; only division rounds.
Result<Decimal> Apply(Op op, Decimal a, Decimal b, BN_CTX* ctx) {
  Decimal out;
  out.mantissa = NewBn();
  switch (op) {
    case Op::kAdd:
    case Op::kSub:
      // BN_add and BN_sub see mantissas alone, so the exponents have to match first.
      Align(a, b, ctx);
      (op == Op::kAdd ? BN_add : BN_sub)(out.mantissa.get(), a.mantissa.get(), b.mantissa.get());
      out.exp = a.exp;
      return out;
    case Op::kMul:
      BN_mul(out.mantissa.get(), a.mantissa.get(), b.mantissa.get(), ctx);
      out.exp = a.exp + b.exp;
      return out;
    case Op::kDiv: {
      if (BN_is_zero(b.mantissa.get())) return std::unexpected(Error("decimal division by zero"));
      // quotient * 10^-16 = (ma * 10^ea) / (mb * 10^eb)
      const int64_t k = a.exp - b.exp + kDivisionPlaces;
      // For 2 / 3, k is 16: 2 * 10^16 divided by 3 is 6666666666666666, remainder 2. Twice 2 is at
      // least 3, so the last digit goes up to 7.
      Bn num = NewBn(), den = NewBn(), rem = NewBn();
      BN_copy(num.get(), a.mantissa.get());
      BN_copy(den.get(), b.mantissa.get());
      // A negative k moves to the divisor as a positive power, which keeps the division between
      // integers.
      if (k >= 0) {
        Bn p = PowerOfTen(k, ctx);
        BN_mul(num.get(), num.get(), p.get(), ctx);
      } else {
        Bn p = PowerOfTen(-k, ctx);
        BN_mul(den.get(), den.get(), p.get(), ctx);
      }
      // BN_div truncates towards zero, so rounding only ever moves the quotient away from zero.
      BN_div(out.mantissa.get(), rem.get(), num.get(), den.get(), ctx);
      // Round half away from zero: compare twice the remainder with the divisor.
      BN_set_negative(rem.get(), 0);
      BN_lshift1(rem.get(), rem.get());
      BN_set_negative(den.get(), 0);
      if (BN_cmp(rem.get(), den.get()) >= 0) {
        // The sign comes from the operands because a quotient truncated to zero has lost it:
        // -6e-17 / 1 must round to -1e-16.
        const bool negative = BN_is_negative(a.mantissa.get()) != BN_is_negative(b.mantissa.get());
        (negative ? BN_sub_word : BN_add_word)(out.mantissa.get(), 1);
      }
      out.exp = -kDivisionPlaces;
      return out;
    }
  }
  return out;
}

// first op rest[0] op rest[1] ..., each operand read as a float first.
Result<Value> DecimalFold(Op op, const Value& first, std::span<const Value* const> rest) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  TRY(acc, FromFloat(ToFloat64(first)));
  // The running value stays a Decimal between steps, so no binary rounding creeps in. The first
  // failing operand or division ends the fold.
  for (const Value* v : rest) {
    TRY(d, FromFloat(ToFloat64(*v)));
    TRY(next, Apply(op, std::move(acc), std::move(d), ctx.get()));
    acc = std::move(next);
  }
  return ToDouble(acc);
}

// The pointers refer into a, so they are valid only as long as the arguments are.
std::vector<const Value*> Pointers(Args a, size_t from) {
  std::vector<const Value*> out;
  for (size_t i = from; i < a.size(); ++i) out.push_back(&a[i]);
  return out;
}

// Reads a[0] unchecked, so at least one argument is needed; with just one, that number is the
// result.
Result<Value> DecimalOp(Op op, Args a) {
  const auto rest = Pointers(a, 1);
  return DecimalFold(op, a[0], rest);
}

// Go's math.Max and math.Min: NaN wins, and +0 is above -0.
double MaxF(double x, double y) {
  if (std::isinf(x) || std::isinf(y)) return x > y ? x : y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  // The two zeros compare equal, so only the sign bit can tell them apart.
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
double MinF(double x, double y) {
  if (std::isinf(x) || std::isinf(y)) return x < y ? x : y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

// The numbers from start towards stop (not reached) by step; nothing when
// step does not lead there.
Result<std::vector<int64_t>> UntilStep(int64_t start, int64_t stop, int64_t step,
                                       std::string_view name) {
  std::vector<int64_t> out;
  // A zero step also leaves here, before it could divide below or loop forever.
  if (stop < start ? step >= 0 : step <= 0) return out;
  // The distance between two int64 values can exceed int64, hence the wider type.
  const __int128 span = static_cast<__int128>(stop) - start;
  // Division rounded up: 0 to 10 by 3 gives (10 + 3 - 1) / 3 = 4, for 0, 3, 6, 9. Checking the
  // count first avoids building an oversized list.
  const __int128 count = (span + step + (step > 0 ? -1 : 1)) / step;
  if (count > kMaxItems) return std::unexpected(Error(std::string(name) + ": count too large"));
  // The counter is wide too, since the last addition may step past the int64 range.
  for (__int128 i = start; stop < start ? i > stop : i < stop; i += step) {
    out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

// "1 2 3": seq END (from 1), seq START END, seq START STEP END; END is
// included when the steps reach it.
Result<std::string> Seq(Args a) {
  std::vector<int64_t> p;
  for (const Value& v : a) {
    TRY(n, IntArg(v));
    p.push_back(n);
  }
  int64_t start = 1, end = 0, step = 1;
  switch (p.size()) {
    // A single END below 1 counts down, so "seq 0" gives "1 0".
    case 1:
      end = p[0];
      step = end < start ? -1 : 1;
      break;
    case 2:
      start = p[0];
      end = p[1];
      step = end < start ? -1 : 1;
      break;
    case 3:
      start = p[0];
      step = p[1];
      end = p[2];
      if (end < start && step > 0) return std::string();
      break;
    default:
      return std::string();
  }
  const int64_t dir = end < start ? -1 : 1;
  // The end is included: stop one past it, without leaving int64.
  const int64_t stop = (dir > 0 && end == std::numeric_limits<int64_t>::max()) ||
                               (dir < 0 && end == std::numeric_limits<int64_t>::min())
                           ? end
                           : end + dir;
  TRY(nums, UntilStep(start, stop, step, "seq"));
  std::string out;
  for (size_t i = 0; i < nums.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(nums[i]);
  }
  return out;
}

}  // namespace

void AddNumbers(texttemplate::FuncMap& f) {
  f["seq"] = Variadic([](Args a) -> Result<Value> { return Seq(a); }, 0);
  f["untilStep"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(start, IntArg(a[0]));
        TRY(stop, IntArg(a[1]));
        TRY(step, IntArg(a[2]));
        TRY(nums, UntilStep(start, stop, step, "untilStep"));
        return Value(Value::List(nums.begin(), nums.end()));
      },
      3);
  // Unix permissions written in octal ("0755", 755) as a number.
  f["toDecimal"] = Fixed(
      [](Args a) -> Result<Value> {
        // Going through text makes the number 755 and the text "0755" both read as octal, giving
        // 493.
        std::string text = Strval(a[0]);
        const char* b = text.c_str();
        // from_chars accepts a minus sign but no plus sign.
        if (*b == '+') ++b;
        int64_t n = 0;
        const char* last = text.c_str() + text.size();
        const auto res = std::from_chars(b, last, n, 8);
        // The whole text has to be octal: "789" stops at the 8 and yields 0, as do overflow and
        // "+-7".
        if (text.empty() || res.ec != std::errc() || res.ptr != last ||
            (*b == '-' && b != text.c_str())) {
          return int64_t{0};
        }
        return n;
      },
      1);
  f["randInt"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(lo, IntArg(a[0]));
        TRY(hi, IntArg(a[1]));
        const __int128 span = static_cast<__int128>(hi) - lo;
        // hi is excluded, so equal bounds leave nothing to pick and fail, as does a span too wide
        // for int64.
        if (span <= 0 || span > std::numeric_limits<int64_t>::max()) {
          return std::unexpected(Error("invalid argument to Intn"));
        }
        return lo + rnd::Intn(static_cast<int64_t>(span));
      },
      2);
  f["add1f"] = Fixed(
      [](Args a) -> Result<Value> {
        const Value one(1);
        const Value* rest[] = {&one};
        return DecimalFold(Op::kAdd, a[0], rest);
      },
      1);
  f["addf"] = Variadic(
      [](Args a) -> Result<Value> {
        // Folding from 0 makes addf without arguments return 0.
        const auto all = Pointers(a, 0);
        return DecimalFold(Op::kAdd, Value(0.0), all);
      },
      0);
  f["subf"] = Variadic([](Args a) { return DecimalOp(Op::kSub, a); }, 1);
  f["mulf"] = Variadic([](Args a) { return DecimalOp(Op::kMul, a); }, 1);
  f["divf"] = Variadic([](Args a) { return DecimalOp(Op::kDiv, a); }, 1);
  f["maxf"] = Variadic(
      [](Args a) -> Result<Value> {
        // Starting from the first argument rather than 0 keeps the maximum of negative numbers
        // negative.
        double m = ToFloat64(a[0]);
        for (size_t i = 1; i < a.size(); ++i) m = MaxF(m, ToFloat64(a[i]));
        return m;
      },
      1);
  f["minf"] = Variadic(
      [](Args a) -> Result<Value> {
        double m = ToFloat64(a[0]);
        for (size_t i = 1; i < a.size(); ++i) m = MinF(m, ToFloat64(a[i]));
        return m;
      },
      1);
}

}  // namespace nuvra::tmplfuncs::internal
