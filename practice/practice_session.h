#pragma once

// One finished exercise of the practice history, and the history file's format: practice_sessions.json is a compact
// JSON array of {"id", "date", "score"} objects, oldest first. "id" is the UUID's 36-character form, written in upper
// case and read in either; "date" is seconds since 2001-01-01 00:00:00 UTC as a floating-point number (an integer
// reads as well); "score" is an integer.

#include <QByteArray>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorelle {

// Seconds between the Unix epoch and the history's own, 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceDateOffset = 978307200;

struct PracticeSession {
    QUuid id;
    double date = 0;  // seconds since 2001-01-01 00:00:00 UTC
    int64_t score = 0;

    friend bool operator==(const PracticeSession&, const PracticeSession&) = default;
};

// The current time on the history's scale.
double referenceDateNow();

// The whole file, or nothing when any part of it is not a valid entry: not JSON, not an array of objects, a missing
// key, a wrong type, a malformed id, a score that is not a whole number, a date that is not finite or lies outside
// the years 1 to 9999.
std::optional<std::vector<PracticeSession>> decodeSessions(const QByteArray& bytes);

// The file's bytes; nothing when a date is not finite (JSON has no such number).
std::optional<QByteArray> encodeSessions(const std::vector<PracticeSession>& sessions);

// The sum divided by the count, truncated toward zero; nothing for no values. Never overflows.
std::optional<int64_t> integerMean(std::span<const int64_t> values);

}  // namespace vantorelle
