// vantorelle-practice: the practice side of the program, outside the application.
//
//     vantorelle-practice flush [--token TOKEN]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/practice_flush.h"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    if (command == "flush") return vantorelle::practiceFlushCommand(argv[0], args);
    std::fprintf(stderr, "usage: vantorelle-practice flush [--token TOKEN]\n");
    return 2;
}
