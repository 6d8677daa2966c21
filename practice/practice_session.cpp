#include "practice/practice_session.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vantorelle {
namespace {

using Json = nlohmann::json;

// 0001-01-01 and 10000-01-01 (proleptic Gregorian, UTC) on the history's scale.
constexpr double kEarliestDate = -62135596800.0 - kReferenceDateOffset;
constexpr double kLatestDate = 253402300800.0 - kReferenceDateOffset;

// Only the canonical form: hexadecimal groups of 8, 4, 4, 4 and 12 joined by hyphens, in either case. QUuid alone
// would also take braces and a missing hyphen-free form, which the file never holds.
std::optional<QUuid> parseId(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return QUuid::fromString(QLatin1StringView(text.data(), qsizetype(text.size())));
}

std::optional<int64_t> parseScore(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    // 80.0 is a whole number written as a float; 80.5 is no score.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> parseDate(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < kEarliestDate || d >= kLatestDate) return std::nullopt;
    return d;
}

}  // namespace

double referenceDateNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kReferenceDateOffset;
}

std::optional<std::vector<PracticeSession>> decodeSessions(const QByteArray& bytes) {
    // No exceptions from the parser: a number too large for a double (1e400) is a parse failure like any other.
    const Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<PracticeSession> sessions;
    sessions.reserve(doc.size());
    for (const Json& entry : doc) {
        if (!entry.is_object()) return std::nullopt;
        const auto id = entry.find("id"), date = entry.find("date"), score = entry.find("score");
        if (id == entry.end() || date == entry.end() || score == entry.end() || !id->is_string()) return std::nullopt;
        const std::optional<QUuid> uuid = parseId(id->get_ref<const std::string&>());
        const std::optional<double> when = parseDate(*date);
        const std::optional<int64_t> value = parseScore(*score);
        if (!uuid || !when || !value) return std::nullopt;
        sessions.push_back({*uuid, *when, *value});
    }
    return sessions;
}

std::optional<QByteArray> encodeSessions(const std::vector<PracticeSession>& sessions) {
    Json doc = Json::array();
    for (const PracticeSession& s : sessions) {
        if (!std::isfinite(s.date)) return std::nullopt;
        doc.push_back({{"id", s.id.toString(QUuid::WithoutBraces).toUpper().toStdString()},
                       {"date", s.date},
                       {"score", s.score}});
    }
    const std::string text = doc.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

std::optional<int64_t> integerMean(std::span<const int64_t> values) {
    if (values.empty()) return std::nullopt;
    __int128 sum = 0;
    for (int64_t v : values) sum += v;
    return static_cast<int64_t>(sum / static_cast<__int128>(values.size()));
}

}  // namespace vantorelle
