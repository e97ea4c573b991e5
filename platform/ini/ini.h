#pragma once

#include <string>
#include <string_view>
#include <vector>

// Editing keys of an INI file (systemd's configuration files among them)
// in place: every line the edit does not own stays as it was, comments,
// blank lines and lines the editor does not understand included.
namespace nuvra::ini {

class File {
 public:
  static File Parse(std::string_view text);

  // Gives key the value in section: the first line of the key in the first
  // section of that name becomes "key=value" and every later line of the
  // key in sections of that name goes, since a repeated key adds to the
  // first in systemd's files. A missing key is added after the last
  // non-blank line of the section, a missing section at the end.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // The text, every line ended by a line feed.
  std::string String() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace nuvra::ini
