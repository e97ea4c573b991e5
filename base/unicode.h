#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 rune at s[pos] and advances pos. An invalid or
// truncated sequence gives kRuneError and advances by one byte, as Go does.
char32_t DecodeRune(std::string_view s, size_t& pos, size_t* width = nullptr);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
// Go's utf8.ValidString: every byte belongs to a well-formed sequence.
bool ValidUTF8(std::string_view s);

// Go's unicode.IsSpace: the Latin-1 blanks plus the Unicode White_Space set.
bool IsSpace(char32_t r);
// Go's unicode.IsPrint, close enough for quoting: letters, marks, numbers,
// punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

// strings.TrimSpace, strings.Fields: white space as IsSpace defines it.
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Fields(std::string_view s);

}  // namespace nuvra
