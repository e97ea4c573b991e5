// The YAML reader on any text, and the writer's promise: what it writes
// reads back as the same value.
#include "fuzz/fuzz_util.h"
#include "platform/yaml/yaml.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = yaml::ReadAny(fuzz::Text(data, size));
  if (!read) return 0;
  const std::string written = yaml::Write(*read);
  auto back = yaml::ReadAny(written);
  if (!back) fuzz::Fail("written YAML does not read back: " + back.error().text(), written);
  fuzz::Check(SameDocument(*read, *back), "YAML read back as another value", written);
  (void)yaml::ReadMap(fuzz::Text(data, size));
  return 0;
}
