#pragma once

// The system log (syslog), for the few lines a support person may look for outside the program's own files.
//
//     systemLog("[Vantorelle] submitting activation request for ...");
//
// Tests put a capture in its place, process-wide, and put the system log back by installing an empty one.

#include <functional>
#include <string>

namespace vantorelle {

// One line at notice level, as text (never as a format).
void systemLog(const std::string& line);

// While set, lines go to `capture` instead of the system log. Any thread.
void setSystemLogCapture(std::function<void(const std::string&)> capture);

}  // namespace vantorelle
