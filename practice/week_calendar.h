#pragma once

// Calendar weeks for the weekly progress, on ICU's calendar: where a week starts depends on the user's locale (its
// first weekday) and time zone. Dates are seconds since 2001-01-01 00:00:00 UTC, as in the practice history.
//
//     const WeekCalendar calendar = WeekCalendar::current();
//     if (auto d = calendar.addingWeeks(now, -3)) if (auto week = calendar.weekInterval(*d)) ...

#include <memory>
#include <optional>
#include <string>

namespace vantorelle {

class WeekCalendar {
public:
    // The user's calendar: the default locale's first weekday and the system's time zone.
    static WeekCalendar current();
    // A fixed time zone (an IANA name such as "Europe/Berlin") and first weekday (1 Sunday, 2 Monday ... 7 Saturday),
    // for tests. Throws std::invalid_argument for a zone ICU does not know or a weekday outside 1 to 7.
    WeekCalendar(const std::string& timeZone, int firstWeekday);
    ~WeekCalendar();
    WeekCalendar(WeekCalendar&&) noexcept;
    WeekCalendar& operator=(WeekCalendar&&) noexcept;

    struct Interval {
        double start = 0;  // the week's first instant
        double end = 0;    // the next week's first instant
    };

    // `date` moved by whole weeks, keeping its wall-clock time across daylight-saving changes; nothing when the
    // calendar cannot compute it.
    std::optional<double> addingWeeks(double date, int weeks) const;
    // The week that holds `date`: from the first instant of its first weekday (midnight, or where a clock change skips
    // midnight, the first instant after it) to that of the next week.
    std::optional<Interval> weekInterval(double date) const;

private:
    struct Impl;
    explicit WeekCalendar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
