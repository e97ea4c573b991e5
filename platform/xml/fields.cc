/*
 * Converts field text strictly and remembers the first failure in error_, which every reader
 * checks before it starts. A caller can therefore read many fields in a row and check once at the
 * end; an empty optional alone does not tell absent from malformed.
 */
#include "platform/xml/fields.h"

#include <charconv>

#include "base/format.h"

namespace nuvra::xml {

Status Fields::status() const {
  if (error_) return std::unexpected(*error_);
  return OkStatus();
}

void Fields::wrong(std::string_view field, std::string_view text, std::string_view want) {
  if (error_) return;
  // The text may be anything the peer sent: a short piece of it suffices.
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  error_ = Error(Sprintf("xml: cannot unmarshal %q into field %s of type %s", shown, field, want),
                 ErrorKind::kInvalid);
}

std::optional<int64_t> Fields::Int(std::string_view field, std::string_view text, int64_t min,
                                   int64_t max) {
  if (error_ || text.empty()) return std::nullopt;
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus.
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer must reach the end of the text: "1.5" parses as 1 and stops at the dot, so it
  // is refused.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || v < min ||
      v > max) {
    wrong(field, text, min == INT32_MIN && max == INT32_MAX ? "int32" : "int64");
    return std::nullopt;
  }
  return v;
}

std::optional<int32_t> Fields::Int32(std::string_view field, std::string_view text) {
  auto v = Int(field, text, INT32_MIN, INT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<bool> Fields::Bool(std::string_view field, std::string_view text) {
  if (error_ || text.empty()) return std::nullopt;
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  wrong(field, text, "bool");
  return std::nullopt;
}

}  // namespace nuvra::xml
