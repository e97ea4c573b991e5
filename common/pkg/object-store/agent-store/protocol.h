#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The agents' secret-store protocol, shared by its client and its server:
// one signed HTTPS request per store operation under "/secret-store".
namespace nuvra::agent_store {

// One access key of the protocol: the client's own, or one the server takes.
struct AccessKey {
  std::string AccessKeyID;
  // The HMAC key; never sent.
  std::string SecretAccessKey;
  // "master", "node" or "client"; read by the server only.
  std::string Role;
};

inline constexpr std::string_view kBasePath = "/secret-store";

inline constexpr char kHeaderContentSHA256[] = "x-nuvra-content-sha256";
inline constexpr char kHeaderContentLength[] = "x-nuvra-content-length";
inline constexpr char kHeaderContentModTime[] = "x-nuvra-content-modtime";

// The hex SHA-256 of the empty input: the payload hash of requests without
// a body.
inline constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex MD5 of the bytes.
std::string md5sum(std::string_view content);

// The key rule of every store; a key to write or delete must also name an
// object.
[[nodiscard]] Status checkKey(std::string_view key, bool namesObject = false);

}  // namespace nuvra::agent_store
