// vantorelle-practice: the practice side outside the application, to check it, to try a listener on a take and to run
// an exercise on the microphone.
//
//     vantorelle-practice grade --prompt TEXT (--heard TEXT | --in TAKE.wav [--listener sphinx|whisper])
//     vantorelle-practice flush [--token TOKEN]
//     vantorelle-practice bench-whisper [--threads T]
//     vantorelle-practice exercise [--sentence TEXT]
//
// Every failure prints one line on stderr and exits non-zero (2 for a wrong command line).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {
namespace {

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
    const char* usage;
};

const Command kCommands[] = {
    {"grade", grade, "grade --prompt TEXT (--heard TEXT | --in TAKE.wav [--listener sphinx|whisper])"},
    {"flush", flush, "flush [--token TOKEN]"},
    {"bench-whisper", benchWhisper, "bench-whisper [--threads T]"},
    {"exercise", exercise, "exercise [--sentence TEXT]"},
};

std::string usage() {
    std::string out = "usage:";
    for (const Command& c : kCommands)
        out += std::string(out == "usage:" ? " " : "\n       ") + "vantorelle-practice " + c.usage;
    return out;
}

}  // namespace

}  // namespace vantorelle::practice_tool

int main(int argc, char** argv) {
    using namespace vantorelle::practice_tool;
    try {
        if (argc < 2) throw Failure(usage(), 2);
        const std::string name = argv[1];
        const auto command =
            std::find_if(std::begin(kCommands), std::end(kCommands), [&](const Command& c) { return name == c.name; });
        if (command == std::end(kCommands)) throw Failure("unknown command \"" + name + "\"\n" + usage(), 2);
        return command->run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const Failure& f) {
        std::fprintf(stderr, "vantorelle-practice: %s\n", f.what());
        return f.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantorelle-practice: %s\n", e.what());
        return 1;
    }
}
