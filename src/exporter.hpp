#pragma once
#include <memory>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge {

// The run sequence: console log, NewServer, version line, parse, SetUp, serving
// task, wait for ExitSignal, Stop, then stop (waking waits on peers that outlived
// the shutdown deadline) and join every thread. args are the process's arguments,
// argument zero included. Prints what the parse asks for and any final error on
// standard error; returns the exit status.
int Run(const std::string& name, const std::string& version, config::CommandLine& command_line,
        const std::vector<std::string>& args, const std::shared_ptr<utils::StopToken>& stop);

}  // namespace mailgauge
