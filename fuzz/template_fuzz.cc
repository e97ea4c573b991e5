// The template engine with the full function set: parse any text, execute
// it with a small data tree, under the engine's work budget.
#include "common/pkg/util/template/template.h"
#include "fuzz/fuzz_util.h"
#include "platform/texttemplate/template.h"
#include "platform/yaml/yaml.h"

using namespace nuvra;

namespace {

// The set as the agent has it, less what reaches outside the process:
// host-name look-ups and file digests answer from fixed data.
std::shared_ptr<const texttemplate::FuncMap> Funcs() {
  static const auto funcs = [] {
    auto f = std::make_shared<texttemplate::FuncMap>(templatefuncs::FuncMap());
    (*f)["getHostByName"] = texttemplate::Function(
        [](texttemplate::Args) -> Result<Value> { return std::string("127.0.0.1"); }, 1,
        false);
    (*f)["sha256Files"] = texttemplate::Function(
        [](texttemplate::Args a) -> Result<Value> {
          std::string out;
          for (const Value& v : a) out += v.String();
          return out;
        },
        0, true);
    return std::shared_ptr<const texttemplate::FuncMap>(std::move(f));
  }();
  return funcs;
}

const Value& Data() {
  static const Value d = *yaml::ReadAny(R"(
Values:
  name: node-1
  list: [1, "two", 3.5, null, true]
  map: {a: 1, b: {c: "x"}}
  empty: ""
  zero: 0
Env: {HOME: /root}
)");
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  texttemplate::Template t("fuzz");
  t.Funcs(Funcs()).Budget(200'000);
  if (!t.Parse(fuzz::Text(data, size))) return 0;
  std::string out;
  (void)t.Execute(out, Data());
  return 0;
}
