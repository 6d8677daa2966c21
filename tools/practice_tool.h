#pragma once

// The subcommands of vantorelle-practice, each in a file of its own and listed in practice_tool.cpp's table.

#include <string>
#include <vector>

#include "tools/tool_options.h"

namespace vantorelle::practice_tool {

using tools::Failure;
using tools::parseOptions;

// grade --prompt TEXT (--heard TEXT | --in TAKE.wav [--listener sphinx|whisper])
int grade(const std::vector<std::string>& args);

// flush [--token TOKEN]
int flush(const std::vector<std::string>& args);

// bench-whisper [--threads T]
int benchWhisper(const std::vector<std::string>& args);

// exercise [--sentence TEXT]
int exercise(const std::vector<std::string>& args);

}  // namespace vantorelle::practice_tool
