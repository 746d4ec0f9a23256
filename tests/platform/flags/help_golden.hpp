#pragma once
// The service's help text at 80 columns, byte for byte: one copy, which the
// end-to-end command line test checks the binary's help against as well.

#include <string>

#include "support/temp_dir.hpp"

namespace mailgauge::flags {

inline const std::string kHelpAt80 = testing::ReadFile(MAILGAUGE_TEST_FIXTURES "/flags/help_at_80");

}  // namespace mailgauge::flags
