#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pieces of the scalar resolver shared by the reader's tag handling and the
// writer's quoting test.
namespace nuvra::yaml {

struct IntParse {
  bool syntax_ok = false;  // the text is an integer in one of the accepted forms
  bool ok = false;         // ... and fits in 64 signed bits
  bool overflow = false;
  bool decimal = false;
  int64_t value = 0;
};

// An integer with optional sign and base prefix; no "_" removal.
IntParse ParseYamlInt(std::string_view s);
// A float in YAML 1.1 form ("_" ignored), or .inf/.nan; with
// requirePointOrExp a bare digit string is refused.
std::optional<double> ParseYamlFloat(std::string_view s, bool requirePointOrExp);
std::optional<bool> ParseYamlBool(std::string_view s);
bool IsNullText(std::string_view s);
// strconv.FormatFloat(f, 'f', -1, 64): the text a float key becomes.
std::string FloatKeyText(double f);

}  // namespace nuvra::yaml
