// The command line of the real command tree (agent and seeder): any list of
// arguments ends in a run of a command or an error, never in a crash. The
// actions are replaced by one that reads every flag back.
#include <sstream>
#include <string>
#include <vector>

#include "agent/cmd/cmd.h"
#include "fuzz/fuzz_util.h"
#include "platform/cli/command.h"

using namespace nuvra;

namespace {

void ReadFlags(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.AllFlags().VisitAll([](const cli::Flag& f) { (void)f.ValueString(); });
}

void Neutralise(cli::Command& cmd) {
  if (cmd.Runnable()) cmd.SetAction(ReadFlags);
  for (cli::Command* child : cmd.Commands()) Neutralise(*child);
}

}  // namespace

// The arguments are the input's parts between NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view text = fuzz::Text(data, size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  cmd::CommandTree tree = cmd::NewCommandTree();
  tree.Root->AddCommand(std::move(tree.Seeder));
  Neutralise(*tree.Root);
  std::ostringstream out;
  tree.Root->SetOut(out);
  tree.Root->SetErr(out);
  (void)tree.Root->Execute(args);
  return 0;
}
