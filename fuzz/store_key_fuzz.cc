// The object store's key rule: a key it lets through stays inside the
// store's directory and names what it says.
#include "common/pkg/object-store/object_store.h"
#include "fuzz/fuzz_util.h"
#include "platform/fs/path.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string key(fuzz::Text(data, size));
  const bool rel = object_store::isValidRelPath(key).has_value();
  const bool obj = object_store::isValidObjectKey(key).has_value();
  fuzz::Check(!obj || rel, "an object key that is no valid path", key);
  fuzz::Check(!obj || object_store::namesObject(key), "a valid object key that names no object",
              key);
  if (rel) {
    const std::string joined = fs::Join("/store", key);
    fuzz::Check(joined == "/store" || joined.starts_with("/store/"), "a valid key leaves the store",
                key + " -> " + joined);
    std::string trimmed = key;
    if (trimmed.ends_with('/')) trimmed.pop_back();
    fuzz::Check(trimmed.empty() || fs::Clean(trimmed) == trimmed, "a valid key is not clean", key);
  }
  return 0;
}
