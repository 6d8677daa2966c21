/*
 * Turns a moment into the calendar week around it, or moves it by whole weeks, leaving zone and
 * daylight-saving arithmetic to ICU. Both ways of construction go through makeCalendar, which
 * settles how skipped and repeated wall times resolve, and keep its result as a template. A query
 * has Impl::at clone the template and set the date, works on that clone through one UErrorCode,
 * and returns an empty optional when that code reports failure.
 */
#include "practice/week_calendar.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>
#include <stdexcept>

#include "practice/practice_session.h"

namespace vantorelle {
namespace {

// A UDate counts milliseconds from 1970, so the offset, in seconds, is added before scaling;
// fromUDate undoes the two steps in reverse.
double toUDate(double date) {
    return (date + kReferenceDateOffset) * 1000.0;
}

double fromUDate(UDate udate) {
    return udate / 1000.0 - kReferenceDateOffset;
}

// Moves `calendar` to the first instant of its current day.
void startOfDay(icu::Calendar& calendar) {
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
}

// Takes the zone. Midnight, where a clock change skips it, resolves to the first instant after it, and where a
// change repeats it, to its first occurrence: either way the first instant of the day.
std::unique_ptr<icu::Calendar> makeCalendar(icu::TimeZone* zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone, locale, status));
    if (U_FAILURE(status) || !calendar) throw std::runtime_error("no calendar for the locale");
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    // ICU's default picks the last occurrence, which would start a day with a repeated midnight
    // too late.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

}  // namespace

struct WeekCalendar::Impl {
    std::unique_ptr<icu::Calendar> calendar;  // a template: every query works on a clone, so queries may overlap

    std::unique_ptr<icu::Calendar> at(double date, UErrorCode& status) const {
        // NaN and infinities get no clone and so take the same error path as a failed clone.
        std::unique_ptr<icu::Calendar> c(std::isfinite(date) ? calendar->clone() : nullptr);
        if (!c) {
            status = U_ILLEGAL_ARGUMENT_ERROR;
            return nullptr;
        }
        c->setTime(toUDate(date), status);
        return c;
    }
};

WeekCalendar::WeekCalendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WeekCalendar WeekCalendar::current() {
    auto impl = std::make_unique<Impl>();
    impl->calendar = makeCalendar(icu::TimeZone::createDefault(), icu::Locale::getDefault());
    return WeekCalendar(std::move(impl));
}

WeekCalendar::WeekCalendar(const std::string& timeZone, int firstWeekday) : impl_(std::make_unique<Impl>()) {
    if (firstWeekday < UCAL_SUNDAY || firstWeekday > UCAL_SATURDAY)
        throw std::invalid_argument("first weekday " + std::to_string(firstWeekday) + " is not 1 to 7");
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU answers an unknown name with its unknown zone, not with null, so the comparison is what
    // rejects a misspelled name.
    if (!zone || *zone == icu::TimeZone::getUnknown()) throw std::invalid_argument("unknown time zone " + timeZone);
    impl_->calendar = makeCalendar(zone.release(), icu::Locale::getRoot());
    impl_->calendar->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(firstWeekday));
}

WeekCalendar::~WeekCalendar() = default;
WeekCalendar::WeekCalendar(WeekCalendar&&) noexcept = default;
WeekCalendar& WeekCalendar::operator=(WeekCalendar&&) noexcept = default;

std::optional<double> WeekCalendar::addingWeeks(double date, int weeks) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> c = impl_->at(date, status);
    // One week from Monday 09:00 across a one-hour spring change is again 09:00, 601200 seconds
    // later rather than 604800.
    if (U_SUCCESS(status)) c->add(UCAL_WEEK_OF_YEAR, weeks, status);
    const UDate moved = U_SUCCESS(status) ? c->getTime(status) : 0;
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(moved);
}

std::optional<WeekCalendar::Interval> WeekCalendar::weekInterval(double date) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> c = impl_->at(date, status);
    if (U_FAILURE(status)) return std::nullopt;
    const int weekday = c->get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Steps back 0 to 6 days. With Monday (2) first, a Sunday (1) gives (1 - 2 + 7) % 7 = 6;
    // without the + 7 the remainder would be -1 and the step would go forward.
    c->add(UCAL_DATE, -((weekday - c->getFirstDayOfWeek() + 7) % 7), status);
    startOfDay(*c);
    const UDate start = c->getTime(status);
    c->add(UCAL_DATE, 7, status);
    // Needed again: if the first day began at 01:00 because midnight was skipped, adding 7 days
    // keeps 01:00.
    startOfDay(*c);
    const UDate end = c->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Interval{fromUDate(start), fromUDate(end)};
}

}  // namespace vantorelle
