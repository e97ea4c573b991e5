/*
 * Converts bytes to padded Base32 text and back, in groups of 5 bytes and 8 characters held in one
 * 64-bit integer. The encoder fills a short last group with zero bits and then with = signs. The
 * decoder drops line breaks first and stops at padding or at the first bad character, so byte
 * positions in its errors count from the text without line breaks.
 */
#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {

namespace {
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string StripLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}
}  // namespace

std::string Base32Encode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 4) / 5 * 8);
  for (size_t i = 0; i < s.size(); i += 5) {
    const size_t n = std::min<size_t>(5, s.size() - i);
    uint64_t bits = 0;
    for (size_t k = 0; k < 5; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0);
    }
    // 1..5 bytes fill 2, 4, 5, 7 or 8 characters; the rest is padding.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      // The 40 bits are cut from the top, starting with a shift of 35. The single byte 0x66 gives
      // 01100 and 11000, so M and Y, then six = signs.
      out += k < kChars[n] ? kBase32[(bits >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  const std::string s = StripLineBreaks(text);
  auto bad = [](size_t at) {
    return std::unexpected(Error("illegal base32 data at input byte " + std::to_string(at)));
  };
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
  };
  std::string out;
  size_t i = 0;
  bool end = false;
  while (i < s.size() && !end) {
    int q[8] = {};
    size_t got = 0;
    while (got < 8) {
      if (i >= s.size()) return bad(i - got);
      const char c = s[i++];
      const size_t left = s.size() - i;
      // An = before the third character of a group skips this branch, and val rejects it as
      // illegal.
      if (c == '=' && got >= 2 && left < 8) {
        // Padding: it must run to the end of the group.
        if (left + got < 7) return bad(s.size());
        for (size_t k = 0; k < 7 - got; ++k) {
          if (k < left && s[i + k] != '=') return bad(i + k - 1);
        }
        end = true;
        // 1, 3 or 6 characters carry no whole byte.
        if (got == 1 || got == 3 || got == 6) return bad(i - 1);
        break;
      }
      q[got] = val(c);
      if (q[got] < 0) return bad(i - 1);
      ++got;
    }
    uint64_t bits = 0;
    // Places of q that were not read are zero, so a short group still fills 40 bits: MY====== has
    // got = 2 and yields one byte, 0x66.
    for (int v : q) bits = bits << 5 | static_cast<uint64_t>(v);
    static constexpr size_t kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (size_t k = 0; k < kBytes[got]; ++k)
      out += static_cast<char>((bits >> (32 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace nuvra::tmplfuncs::internal
