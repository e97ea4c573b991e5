#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::prometheus {

// The media type of the text exposition format this layer writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// Label names: [a-zA-Z_][a-zA-Z0-9_]*, and never beginning with "__", which
// the scraping side keeps for itself.
bool IsValidLabelName(std::string_view name);

// HELP lines escape the backslash and the line feed.
void AppendEscapedHelp(std::string& out, std::string_view help);
// Label values escape the backslash, the double quote and the line feed.
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// A sample value: the shortest form that reads back as the same double,
// with "NaN", "+Inf" and "-Inf" for the special values.
void AppendValue(std::string& out, double v);

}  // namespace nuvra::prometheus
