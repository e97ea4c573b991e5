#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

// Checked reading of the numbers and truth values in a peer's XML answer
// (EC2, vCloud Director, vSphere, blob listings). XML carries every field as
// text; a field whose text is not of the field's type, or a number out of
// its range, makes the reading fail: the first such field is kept as the
// error ("xml: cannot unmarshal \"abc\" into field size of type int64") and
// later reads give none. Empty text reads as absent, as an absent element
// does.
namespace nuvra::xml {

class Fields {
 public:
  // A decimal integer, with an optional sign, within [min, max].
  std::optional<int64_t> Int(std::string_view field, std::string_view text, int64_t min = INT64_MIN,
                             int64_t max = INT64_MAX);
  std::optional<int32_t> Int32(std::string_view field, std::string_view text);
  // The XML Schema truth values: "true", "false", "1", "0".
  std::optional<bool> Bool(std::string_view field, std::string_view text);

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] Status status() const;
  template <class T>
  [[nodiscard]] Result<T> Finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  void wrong(std::string_view field, std::string_view text, std::string_view want);
  std::optional<Error> error_;
};

}  // namespace nuvra::xml
