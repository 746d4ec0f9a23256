#pragma once
// The process-wide command-line option parser.

#include <string>
#include <vector>

namespace mailgauge::flags {

// Keeps the process's arguments (argument zero included) for the one parse.
void SetArgs(int argc, char** argv);
const std::vector<std::string>& Args();

// Parses Args() with every declared option. Prints help or an error line and ends
// the process itself (status 0 after help, 1 after an error); returns only when
// the command line was good.
void ParseCommandLine();

}  // namespace mailgauge::flags
