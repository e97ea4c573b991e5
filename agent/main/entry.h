#pragma once

#include <string>
#include <string_view>

namespace nuvra::main {

// The name the executable was started under: the part of argv[0] after the
// last "/", without a final ".exe" when the name is at least four
// characters long. Empty stays empty.
std::string commandName(std::string_view argv0);

// Ends the process with status 0 at the first SIGINT or SIGTERM, at once
// and without clean-up, whatever the process is doing. Blocks both signals
// in the calling thread, so it must run before any other thread starts
// (threads inherit the mask); a watcher thread takes them with sigwait.
// Child processes inherit the blocked mask too: whoever starts programs
// must clear the mask in the child.
void trap();

// The entry point: installs the signal watcher, picks the seeder's tree when
// started as "seeder" and the agent's tree otherwise, and runs it. Returns
// the exit status: 0, or 255 when the command line cannot be parsed (the
// parser's report is then on standard error and the message once more on
// standard output).
int Main(int argc, char** argv);

}  // namespace nuvra::main
