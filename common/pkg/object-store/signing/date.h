#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::signing {

// The Date header form, "Tue, 15 Dec 2026 08:05:09 UTC".
inline constexpr std::string_view kDateLayout = "Mon, 02 Jan 2006 15:04:05 MST";

// The time in UTC in the Date form, zone abbreviation UTC.
std::string FormatDate(object_store::Time t);

// Reads the Date form. "UTC" is UTC; an abbreviation that the local zone
// uses takes its offset; any other counts as offset zero. A fraction after
// the seconds is read too. Failures carry the text a Go-style time parser
// gives ("parsing time ... cannot parse ... as ...").
[[nodiscard]] Result<object_store::Time> ParseDate(std::string_view text);

}  // namespace nuvra::signing
