#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The texts of points in time that web APIs send: HTTP dates and RFC 3339
// times in UTC.
namespace nuvra::http {

using TimePoint = std::chrono::system_clock::time_point;

// "Wed, 12 Oct 2009 17:50:00 GMT"; none for any other text.
std::optional<TimePoint> ParseHTTPDate(std::string_view text);
// The HTTP date of t (to the second, in UTC).
std::string FormatHTTPDate(TimePoint t);

// "2017-05-17T15:09:54Z", with or without fractions of a second (kept to
// the nanosecond); none for any other text.
std::optional<TimePoint> ParseRFC3339UTC(std::string_view text);
// "2026-01-02T03:04:05.5Z": UTC, up to nine fraction digits with trailing
// zeros dropped, none at a whole second.
std::string FormatRFC3339UTC(TimePoint t);

}  // namespace nuvra::http
