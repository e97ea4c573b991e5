/*
 * Converts between UTF-8 bytes and runes, and builds validation, counting, trimming and splitting
 * on that. The functions that read text walk it through DecodeRune, which moves the position
 * forward on each call even over broken bytes, so their loops end on any input. Broken bytes come
 * back as kRuneError, which is not white space, so trimming and splitting keep them as text.
 */
#include "base/unicode.h"

namespace nuvra {

char32_t DecodeRune(std::string_view s, size_t& pos, size_t* width) {
  // Advances one byte whatever length the lead byte announced, so the bytes behind a broken lead
  // are decoded afresh.
  auto fail = [&] {
    ++pos;
    if (width) *width = 1;
    return kRuneError;
  };
  // Reads without a bounds check: the caller must ensure pos < s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    if (width) *width = 1;
    return b0;
  }
  int n;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; the F4 limit
  // further down excludes leads beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return fail();
  }
  if (pos + n > s.size()) return fail();
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return fail();
    // Each continuation byte adds six bits: C3 A9 starts with r = 3, and (3 << 6) | 0x29 gives
    // 0xE9, é.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms, surrogates or values past the end: E0 80
  // 80 decodes to 0, below the minimum of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return fail();
  pos += n;
  if (width) *width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Substituting first means the branches below see only encodable runes, so the output stays
  // valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t width = 0;
    // A genuine U+FFFD is three bytes long; one byte means a broken sequence.
    if (DecodeRune(s, pos, &width) == kRuneError && width <= 1) return false;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size();) {
    DecodeRune(s, pos);
    ++n;
  }
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // Control characters, the no-break space and the soft hyphen; the rest below 0x300 skips the
  // table.
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x300) return true;
  struct Range {
    char32_t lo, hi;
  };
  // Format characters, separators other than the ASCII blank, surrogates,
  // private use and non-characters: the runes Go does not count as printable
  // among the assigned ones that matter in practice.
  static constexpr Range kNotPrint[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000}, {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t pos = start;
    if (!IsSpace(DecodeRune(s, pos))) break;
    start = pos;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t pos = b;
    const char32_t r = DecodeRune(s, pos);
    // When the rune does not end exactly at end, the tail is broken UTF-8 and stays. In a blank
    // followed by a lone 0x80, b lands on the blank, and cutting there would drop the stray byte
    // too.
    if (pos != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  // npos means that no field is open, so a run of blanks yields no empty fields.
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const size_t here = pos;
    const bool space = IsSpace(DecodeRune(s, pos));
    if (space) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // A field that reaches the end of the text has no blank to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace nuvra
