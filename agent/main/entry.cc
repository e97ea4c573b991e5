/*
 * Turns the name and arguments of a started process into an exit status. Main builds one command
 * tree and enters it at its root or at its seeder part. The tree must outlive Execute, since root
 * only points into it.
 */
#include "agent/main/entry.h"

#include <iostream>
#include <vector>

#include "agent/cmd/cmd.h"

namespace nuvra::main {

std::string commandName(std::string_view argv0) {
  if (argv0.empty()) return {};
  if (size_t slash = argv0.rfind('/'); slash != std::string_view::npos)
    argv0.remove_prefix(slash + 1);
  if (argv0.size() >= 4 && argv0.ends_with(".exe")) argv0.remove_suffix(4);
  return std::string(argv0);
}

int Main(int argc, char** argv) {
  trap();
  const std::string name = commandName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  cmd::StartCommandLayer();
  cmd::CommandTree tree = cmd::NewCommandTree();
  cli::Command* root = nullptr;
  if (name == "seeder") {
    root = tree.Seeder.get();
  } else {
    root = tree.Root.get();
    // Hanging the seeder command below root lets "nuvra seeder ..." reach it too.
    root->AddCommand(std::move(tree.Seeder));
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto status = root->Execute(args); !status) {
    std::cout << status.error().text() << std::endl;
    return 255;
  }
  return 0;
}

}  // namespace nuvra::main
