// The registry's readers of the configuration formats other than YAML, one
// target per format (FORMAT_* picks it): any text reads or fails cleanly,
// and what the format's writer makes of a read document reads back as the
// same document.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "ormel/formats.h"

using namespace nuvra;

namespace {

template <class Read, class Write>
void RoundTrip(std::string_view text, Read read, Write write) {
  auto doc = read(text);
  if (!doc) return;
  auto written = write(*doc);
  if (!written) return;  // a value the format cannot hold, reported as such
  auto back = read(*written);
  if (!back) fuzz::Fail("written document does not read back: " + back.error().text(), *written);
  fuzz::Check(SameDocument(Value(*doc), Value(*back)), "document read back as another value",
              *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
#if defined(FORMAT_JSON)
  RoundTrip(text, ormel::ReadJson, ormel::WriteJson);
#elif defined(FORMAT_TOML)
  RoundTrip(text, ormel::ReadToml, ormel::WriteToml);
#elif defined(FORMAT_HCL)
  RoundTrip(text, ormel::ReadHcl, ormel::WriteHcl);
#elif defined(FORMAT_INI)
  // A section named "default" is written as the unnamed one, which reads
  // back as "DEFAULT": compare with that rule applied.
  auto ini = ormel::ReadIni(text);
  if (!ini) return 0;
  Value::Map want;
  std::vector<ormel::IniEntry> entries;
  for (const auto& [k, v] : *ini) {
    entries.push_back({k, v.AsString()});
    const bool inDefault = k.starts_with("default.") && k.rfind('.') == 7;
    want[inDefault ? "DEFAULT" + k.substr(7) : k] = v;
  }
  auto written = ormel::WriteIni(entries);
  if (!written) return 0;
  auto back = ormel::ReadIni(*written);
  if (!back) fuzz::Fail("written INI does not read back: " + back.error().text(), *written);
  fuzz::Check(SameDocument(Value(want), Value(*back)), "INI read back as another document",
              *written);
#elif defined(FORMAT_DOTENV)
  RoundTrip(text, ormel::ReadDotenv, [](const Value::Map& m) -> Result<std::string> {
    std::vector<ormel::DotenvEntry> entries;
    for (const auto& [k, v] : m) entries.push_back({k, v.IsString() ? v.AsString() : v.String()});
    return ormel::WriteDotenv(entries);
  });
#elif defined(FORMAT_PROPERTIES)
  auto doc = ormel::Properties::Load(text);
  if (!doc) return 0;
  const std::string written = doc->Write();
  auto back = ormel::Properties::Load(written);
  if (!back) fuzz::Fail("written properties do not read back: " + back.error().text(), written);
  fuzz::Check(back->Keys() == doc->Keys(), "properties read back with other keys", written);
  for (const std::string& k : doc->Keys()) {
    fuzz::Check(back->Get(k) == doc->Get(k), "property " + k + " read back as another value",
                written);
  }
#else
#error "FORMAT_* names the format"
#endif
  return 0;
}
