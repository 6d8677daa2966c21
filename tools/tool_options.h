#pragma once

// What the command-line tools share: the failure that ends a run, and reading their options.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::tools {

// A failure that ends the run: its message is the one line printed on stderr, `code` the exit status (2 for a
// wrong command line).
struct Failure : std::runtime_error {
    int code;
    explicit Failure(const std::string& what, int c = 1) : std::runtime_error(what), code(c) {}
};

// Options given as --name VALUE pairs, each name among `known`, and bare --name switches among `switches` (read as
// "true"); a Failure with code 2 for anything else.
inline std::map<std::string, std::string> parseOptions(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& known,
                                                       const std::vector<std::string>& switches = {}) {
    const auto among = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string name = a.rfind("--", 0) == 0 ? a.substr(2) : std::string();
        if (!name.empty() && among(switches, name)) {
            values[name] = "true";
            continue;
        }
        if (name.empty() || !among(known, name)) throw Failure("unknown option \"" + a + "\"", 2);
        if (i + 1 >= args.size()) throw Failure(a + " needs a value", 2);
        values[name] = args[++i];
    }
    return values;
}

// The whole number `text` is, when it is all digits (no blanks, no sign) and within [least, most].
inline std::optional<int64_t> wholeNumber(std::string_view text, int64_t least, int64_t most) {
    int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    const bool digits = !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()));
    if (!digits || error != std::errc() || end != text.data() + text.size() || n < least || n > most)
        return std::nullopt;
    return n;
}

}  // namespace vantorelle::tools
