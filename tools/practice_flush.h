#pragma once

#include <string>
#include <vector>

namespace vantorelle {

// `vantorelle-practice flush [--token TOKEN]`: `args` are the words after "flush"; gives the exit status.
int practiceFlushCommand(const char* program, const std::vector<std::string>& args);

}  // namespace vantorelle
