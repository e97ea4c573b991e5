/*
 * Converts between bytes and standard Base64, three bytes to four characters at a time, by way of
 * a 24-bit number. Encoding cuts that number into four 6-bit indexes into kAlphabet; decoding gets
 * the indexes back through Sextet and reports the position of the first problem it meets.
 */
#include "base/base64.h"

#include <cstdint>

namespace nuvra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; -1 marks a character outside it, "=" included.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte such as 0xff would otherwise
    // spread ones over the upper bits.
    const uint32_t bits = (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                          static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[bits >> 18];
    out += kAlphabet[(bits >> 12) & 63];
    out += kAlphabet[(bits >> 6) & 63];
    out += kAlphabet[bits & 63];
  }
  // One or two bytes are left. "f" is 0x66, so the indexes are 25 and 32, which gives "Zg" and two
  // "=".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) bits |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[bits >> 18];
    out += kAlphabet[(bits >> 12) & 63];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Declared outside the block because text becomes a view of it and is read until the end.
  std::string unwrapped;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : text) {
      if (c != '\r' && c != '\n') unwrapped += c;
    }
    text = unwrapped;
  }
  const std::string_view s = text;
  auto bad = [](size_t i) {
    return std::unexpected(Error("illegal base64 data at input byte " + std::to_string(i)));
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  while (i < s.size()) {
    int q[4] = {0, 0, 0, 0};
    size_t got = 0;
    size_t pad = 0;
    for (; got < 4; ++got) {
      if (i + got >= s.size()) {
        // A short last group is wrong from its first byte on.
        return bad(i);
      }
      const char c = s[i + got];
      if (c == '=') {
        // One character carries only 6 bits, so padding cannot start before the third place of a
        // group.
        if (got < 2) return bad(i + got);
        pad = 4 - got;
        for (size_t k = got; k < 4; ++k) {
          if (i + k >= s.size() || s[i + k] != '=') return bad(i + k < s.size() ? i + k : s.size());
        }
        // Padding is accepted in the last group only.
        if (i + 4 != s.size()) return bad(i + 4);
        break;
      }
      q[got] = Sextet(c);
      if (q[got] < 0) return bad(i + got);
    }
    // Padded places still hold 0 in q, and pad says how many of the three bytes to leave out.
    const uint32_t bits = (static_cast<uint32_t>(q[0]) << 18) |
                          (static_cast<uint32_t>(q[1]) << 12) | (static_cast<uint32_t>(q[2]) << 6) |
                          static_cast<uint32_t>(q[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
    i += 4;
  }
  return out;
}

}  // namespace nuvra
