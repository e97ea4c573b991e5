/*
 * Keeps an INI text as a plain list of lines and interprets them only while a key is being set.
 * Set scans once to find the key's lines and a fallback insertion point, and edits the list only
 * after the scan, since the scan holds views into those lines.
 */
#include "platform/ini/ini.h"

#include <optional>

namespace nuvra::ini {
namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The name of a section header line.
std::optional<std::string_view> sectionOf(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return trim(line.substr(1, line.size() - 2));
}

// The key of an assignment line; comments are no assignment.
std::optional<std::string_view> keyOf(std::string_view line) {
  // Cuts at the first "=", so a value may contain more of them.
  line = trim(line);
  if (line.empty() || line[0] == '#' || line[0] == ';') return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

}  // namespace

File File::Parse(std::string_view text) {
  File f;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f.lines_.emplace_back(text.substr(start, end - start));
    // A final line feed yields no extra empty line, and String() adds one where it was absent.
    start = end + 1;
  }
  return f;
}

void File::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string assignment = std::string(key) + "=" + std::string(value);
  std::vector<size_t> keyLines;    // the key's lines in sections of that name
  std::optional<size_t> insertAt;  // after the first such section's last non-blank line
  std::optional<std::string_view> current;
  bool inFirst = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (auto name = sectionOf(lines_[i])) {
      current = name;
      // insertAt doubles as the mark that a section of this name was already seen, so later ones
      // never move the insertion point.
      inFirst = *name == section && !insertAt;
      if (inFirst) insertAt = i + 1;
      continue;
    }
    // Lines before any header have no current section and are skipped, even for an empty section
    // name.
    if (current != section) continue;
    if (keyOf(lines_[i]) == key) keyLines.push_back(i);
    if (inFirst && !trim(lines_[i]).empty()) insertAt = i + 1;
  }
  if (!keyLines.empty()) {
    lines_[keyLines[0]] = assignment;
    for (size_t k = keyLines.size(); k-- > 1;) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(keyLines[k]));
    }
  } else if (insertAt) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insertAt), assignment);
  } else {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(assignment);
  }
}

std::string File::String() const {
  std::string out;
  for (const std::string& line : lines_) out += line + "\n";
  return out;
}

}  // namespace nuvra::ini
