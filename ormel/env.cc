/*
 * Supplies what a registry needs to read environment variables: a lookup over getenv, a rewriter
 * for variable names and an upper-casing function for UTF-8 text. The two classes are local, so
 * callers hold them through shared pointers to their interfaces.
 */
#include "ormel/env.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "base/unicode.h"

namespace nuvra::ormel {
namespace {

class OsEnv : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

class PairReplacer : public StringReplacer {
 public:
  explicit PairReplacer(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  std::string Replace(std::string_view s) const override {
    std::string out;
    size_t i = 0;
    // Replacement text goes straight to out and is not scanned again, so one pair cannot act on
    // another's result.
    while (i < s.size()) {
      bool matched = false;
      for (const auto& [from, to] : pairs_) {
        if (!from.empty() && s.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          matched = true;
          break;
        }
      }
      if (!matched) out += s[i++];
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace

std::shared_ptr<Environment> OsEnvironment() {
  static const std::shared_ptr<Environment> env = std::make_shared<OsEnv>();
  return env;
}

std::shared_ptr<StringReplacer> NewStringReplacer(
    std::vector<std::pair<std::string, std::string>> pairs) {
  return std::make_shared<PairReplacer>(std::move(pairs));
}

std::string ToUpper(std::string_view s) {
  // Created once and kept for the process, so the result does not depend on setlocale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    size_t width = 0;
    char32_t r = DecodeRune(s, pos, &width);
    if (r < 0x80) {
      out += static_cast<char>(r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r);
    } else if ((r == kRuneError && width <= 1) || utf8 == static_cast<locale_t>(0)) {
      // Bytes that do not decode are copied unchanged, as is non-ASCII text when the locale could
      // not be created.
      out.append(s.substr(start, pos - start));
    } else {
      AppendRune(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8)));
    }
  }
  return out;
}

}  // namespace nuvra::ormel
