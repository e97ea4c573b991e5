// The YAML reader on any text, and the writer's promise: what it writes
// reads back as the same value; the report of repeated keys leaves what is
// read alone.
#include <cctype>
#include <string>
#include <vector>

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

  // Reporting repeated keys changes nothing about what is read, and each
  // repeat comes after the place it repeats.
  std::vector<yaml::RepeatedKey> repeats;
  yaml::ReadOptions options;
  options.repeated_keys = &repeats;
  options.fold_key = [](std::string_view k) {
    std::string out(k);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto reported = yaml::ReadAny(fuzz::Text(data, size), options);
  fuzz::Check(reported.has_value() && SameDocument(*read, *reported),
              "reporting repeated keys changed the document", written);
  for (const yaml::RepeatedKey& r : repeats) {
    fuzz::Check(r.first_line >= 1 && r.first_line <= r.second_line,
                "a repeated key's lines are out of order", r.first + "\n" + r.second);
  }
  return 0;
}
