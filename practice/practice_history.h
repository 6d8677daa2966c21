#pragma once

// The practice history: one PracticeSession per finished exercise, kept in practice_sessions.json in the application
// folder, and the weekly averages the progress line draws.
//
//     PracticeHistory history;                          // loads the file; empty when it is missing or unreadable
//     history.append({QUuid::createUuid(), referenceDateNow(), 80});   // and saves the whole history
//     auto thisWeek = history.weekAverage(0, WeekCalendar::current(), referenceDateNow());
//
// A file that exists but does not load is never overwritten: the first save moves it aside, within the same folder
// under a new name, before it writes. Saves replace the file whole through a temporary file, so a crash mid-write
// leaves the old history. Main thread, as the practice model that owns it.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "practice/practice_session.h"
#include "practice/week_calendar.h"

namespace vantorelle {

class PracticeHistory {
public:
    // practice_sessions.json in the application folder, which is created first when it is missing (a failure to
    // create it is ignored: the save that follows fails silently).
    static std::filesystem::path sessionsFileURL();

    PracticeHistory();

    const std::vector<PracticeSession>& sessions() const { return sessions_; }

    // Adds the session and saves the whole history. A failed save is ignored: the session stays in memory.
    void append(const PracticeSession& session);

    // The integer mean of the scores of the sessions within the calendar week that holds `now` moved back by
    // `weeksAgo` weeks, both ends of the week included; nothing when there are none or the week cannot be formed.
    std::optional<int64_t> weekAverage(int weeksAgo, const WeekCalendar& calendar, double now) const;
    // weekAverage for 7, 6, ... 0 weeks back, oldest first: the progress line.
    std::array<std::optional<int64_t>, 8> weeklyAverages(const WeekCalendar& calendar, double now) const;

private:
    void save();

    std::vector<PracticeSession> sessions_;
    bool setAside_ = false;  // the file existed but did not load: move it aside before the first save
};

}  // namespace vantorelle
