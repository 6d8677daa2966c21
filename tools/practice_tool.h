#pragma once

// The subcommands of vantorelle-practice, each in a file of its own and listed in practice_tool.cpp's table.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorelle::practice_tool {

// A failure that ends the run: its message is the one line printed on stderr, `code` the exit status (2 for a
// wrong command line).
struct Failure : std::runtime_error {
    int code;
    explicit Failure(const std::string& what, int c = 1) : std::runtime_error(what), code(c) {}
};

// Options given as --name VALUE pairs, each name among `known`; a Failure with code 2 for anything else.
std::map<std::string, std::string> parseOptions(const std::vector<std::string>& args,
                                                const std::vector<std::string>& known);

// grade --prompt TEXT (--heard TEXT | --in TAKE.wav [--listener sphinx|whisper])
int grade(const std::vector<std::string>& args);

// flush [--token TOKEN]
int flush(const std::vector<std::string>& args);

// bench-whisper [--threads T]
int benchWhisper(const std::vector<std::string>& args);

// exercise [--sentence TEXT]
int exercise(const std::vector<std::string>& args);

}  // namespace vantorelle::practice_tool
