/*
 * Hashes content and checks keys without keeping state, handing the key rules to object_store,
 * whose checks the S3 store also runs.
 */
#include "common/pkg/object-store/agent-store/protocol.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::agent_store {

std::string md5sum(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr);
  // The digest is raw bytes that may include zeros, so len bounds the view: 16 bytes become 32
  // digits.
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status checkKey(std::string_view key, bool namesObject) {
  return namesObject ? object_store::isValidObjectKey(key) : object_store::isValidRelPath(key);
}

}  // namespace nuvra::agent_store
