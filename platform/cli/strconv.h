#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::cli {

// The number and truth-value readers of the flag types. They accept what
// Go's strconv accepts and fail with its texts, because users and scripts
// already know those forms and messages ("strconv.ParseUint: parsing
// \"abc\": invalid syntax").

// Accepts 1 t T TRUE true True 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);

// Base 0 only: an optional sign (ParseInt), the prefixes 0x 0o 0b and a
// leading 0 for octal, and "_" between digits. bits is the width the
// value must fit in.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s, int bits);
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s, int bits);

// Reads s as one record of comma-separated fields, double quotes grouping
// a field ("" inside quotes is one quote). An empty text is an empty list.
[[nodiscard]] Result<std::vector<std::string>> ReadCsvRecord(std::string_view s);

// The inverse of ReadCsvRecord: fields joined by commas, a field quoted
// when it holds a comma, a quote, a line break or starts with a blank.
std::string WriteCsvRecord(const std::vector<std::string>& fields);

}  // namespace nuvra::cli
