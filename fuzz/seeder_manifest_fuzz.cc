// The seeder's manifest: any document parses or fails cleanly; the JSON
// form of a parsed manifest parses back to the same manifest.
#include <nlohmann/json.hpp>

#include "common/pkg/communication/manifest.h"
#include "base/unicode.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

namespace {

// The reader takes JSON as YAML, which limits a key to 1024 characters as
// written: a key escaped in JSON can be longer than it was in YAML.
bool KeysReadable(const nlohmann::json& j) {
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!KeysReadable(e)) return false;
    }
  }
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() >
              1024 ||
          !KeysReadable(v)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = communication::ParseNuvraManifest(fuzz::Text(data, size));
  if (!m) return 0;
  const std::string json = communication::ToJSON(*m);
  // JSON carries UTF-8 only: names of other bytes come out replaced.
  if (!ValidUTF8(fuzz::Text(data, size))) return 0;
  if (!KeysReadable(nlohmann::json::parse(json))) return 0;
  auto back = communication::ParseNuvraManifest(json);
  if (!back) fuzz::Fail("manifest JSON does not parse back: " + back.error().text(), json);
  fuzz::Check(communication::ToJSON(*back) == json, "manifest JSON parses back to another", json);
  (void)communication::ToJSON(*m, true);
  for (const char* group : {"", "master", "node"}) {
    for (int64_t ordinal : {-1, 0, 1, 7}) {
      (void)communication::FindAgent(&*m, group, ordinal, "node-1");
    }
  }
  return 0;
}
