#pragma once
#include <string>

#include "pkg/utils/error.hpp"

namespace mailgauge {

// The run sequence: console log, NewServer, version line, SetUp, serving task,
// wait for ExitSignal, Stop. Returns the serving error, if any.
utils::Status Run(const std::string& name, const std::string& version);

}  // namespace mailgauge
