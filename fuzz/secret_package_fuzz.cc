// Master secret packages (gzip-compressed tar): any bytes unpack to a set
// or are refused whole.
#include "common/pkg/gencert/secret_packages.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)gencert::ExtractMasterSecretsTgzArchive(fuzz::Text(data, size));
  return 0;
}
