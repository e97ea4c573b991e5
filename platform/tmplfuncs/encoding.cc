#include <openssl/evp.h>

#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {

std::string Base64Encode(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with padding; the error names the first bad byte.
// Line breaks are skipped, as in wrapped Base64 (certificates, keys).
Result<std::string> Base64Decode(std::string_view wrapped) {
  std::string unwrapped;
  if (wrapped.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : wrapped) {
      if (c != '\r' && c != '\n') unwrapped += c;
    }
    wrapped = unwrapped;
  }
  const std::string_view s = wrapped;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t i) {
    return std::unexpected(Error("illegal base64 data at input byte " + std::to_string(i)));
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    int q[4];
    size_t got = 0;
    size_t pad = 0;
    for (; got < 4; ++got) {
      if (i + got >= s.size()) {
        if (got == 0) return out;
        // A short last group is wrong from its first byte on.
        return bad(i);
      }
      const char c = s[i + got];
      if (c == '=') {
        if (got < 2) return bad(i + got);
        pad = 4 - got;
        for (size_t k = got; k < 4; ++k) {
          if (i + k >= s.size() || s[i + k] != '=') return bad(i + k < s.size() ? i + k : s.size());
        }
        if (i + 4 != s.size()) return bad(i + 4);
        break;
      }
      q[got] = val(c);
      if (q[got] < 0) return bad(i + got);
    }
    const uint32_t bits = (static_cast<uint32_t>(q[0]) << 18) |
                          (static_cast<uint32_t>(q[1]) << 12) |
                          (got > 2 ? static_cast<uint32_t>(q[2]) << 6 : 0) |
                          (got > 3 ? static_cast<uint32_t>(q[3]) : 0);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
    i += 4;
  }
  return out;
}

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
    for (int v : q) bits = bits << 5 | static_cast<uint64_t>(v);
    static constexpr size_t kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (size_t k = 0; k < kBytes[got]; ++k)
      out += static_cast<char>((bits >> (32 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace nuvra::tmplfuncs::internal
