/*
 * Splits YAML streams into documents and has a node script check named objects against their
 * schemas. ValidateKubernetesYaml passes the documents of one text to ValidateKubernetesObjects,
 * which writes them all into one JSON file in a temporary directory and starts node once for the
 * whole batch. A nonzero exit becomes an error that carries the script's output; a text that does
 * not parse or a program that does not start is returned as an error too.
 */
#include "testing/kube-schema/kube_schema.h"

#include <sys/stat.h>

#include "platform/json/json.h"
#include "platform/yaml/yaml.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/npm/npm_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::testutil {
namespace {

// The dashes must start the line and be followed by nothing, a space or a tab, so "----" and an
// indented "---" stay content.
bool isSeparator(std::string_view line) {
  return line == "---" || line.starts_with("--- ") || line.starts_with("---\t");
}

}  // namespace

Result<std::vector<Value>> ReadYamlDocuments(std::string_view text) {
  // One document exists from the start, so text before the first marker has a place to go.
  std::vector<std::string> docs(1);
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    if (isSeparator(line)) {
      docs.emplace_back();
    } else {
      docs.back().append(line).append("\n");
    }
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  std::vector<Value> out;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto v = yaml::ReadAny(docs[i]);
    // Here i counts empty documents as well, so it can be higher than the index in the returned
    // vector.
    if (!v) return std::unexpected(Error::Wrap(v.error(), "document " + std::to_string(i)));
    if (!v->IsNull()) out.push_back(std::move(*v));
  }
  return out;
}

Status ValidateKubernetesObjects(const std::vector<std::pair<std::string, Value>>& objects) {
  const std::string modules = testutil::NpmModulesDir();
  struct stat st;
  if (::stat((modules + "/kubernetes-models").c_str(), &st) != 0) {
    return std::unexpected(Error("the npm packages of the tests are missing from " + modules +
                                 ": run scripts/install-deps.sh"));
  }
  Value::List list;
  for (const auto& [name, object] : objects) {
    Value::Map entry;
    entry["name"] = Value(name);
    entry["doc"] = object;
    list.emplace_back(std::move(entry));
  }
  auto json = json::Write(Value(std::move(list)));
  if (!json) return std::unexpected(json.error());
  TempDir dir("nuvra-kube-schema");
  const std::string input = dir / "documents.json";
  WriteFile(input, *json);
  std::string output;
  auto rc = fake_apiserver::RunProgram({"node", NUVRA_KUBE_SCHEMA_SCRIPT, modules, input},
                                       &output);
  if (!rc) return std::unexpected(Error::Wrap(rc.error(), "node"));
  if (*rc != 0) return std::unexpected(Error("schema check failed:\n" + output));
  return {};
}

Status ValidateKubernetesYaml(const std::string& name, std::string_view text) {
  auto docs = ReadYamlDocuments(text);
  if (!docs) return std::unexpected(Error::Wrap(docs.error(), name));
  std::vector<std::pair<std::string, Value>> objects;
  for (size_t i = 0; i < docs->size(); ++i) {
    // Numbers count from 0 over the documents that were kept; a lone document goes by the plain
    // name.
    objects.emplace_back(docs->size() == 1 ? name : name + "#" + std::to_string(i),
                         std::move((*docs)[i]));
  }
  return ValidateKubernetesObjects(objects);
}

}  // namespace nuvra::testutil
