/*
 * Checks how practice sessions are kept in a JSON file and averaged by calendar week. The fixture
 * points the user data folder at a temporary one, so a PracticeHistory made inside a test loads
 * that test's own file, and each append saves to it. Tests plant raw bytes before making a
 * history, or make a second history on the same file to see what was really stored. The last test
 * needs no file and checks only the integer mean.
 */
#include "practice/practice_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// In lower case, so a save has to turn it into capitals; kUpperId already has the form the file
// holds.
constexpr char kLowerId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kUpperId[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

class PracticeHistoryTest : public ::testing::Test {
protected:
    // Declared first because data_ and file_ are built from its path; members are made in this
    // order and destroyed in reverse.
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
    const std::filesystem::path file_ = dir_ / "Vantorelle" / "practice_sessions.json";

    // An empty path means the history file itself. The folder is created first, since an output
    // stream does not make missing folders.
    void write(const std::string& bytes, const std::filesystem::path& path = {}) {
        std::filesystem::create_directories(file_.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are on file
        // before a history is made to read them.
        std::ofstream(path.empty() ? file_ : path, std::ios::binary) << bytes;
    }
    // Gives the exact bytes for comparison; a file that cannot be opened reads as an empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A QUuid holds the value and not its spelling, so ids compare equal whatever the case of
    // their text.
    static QUuid id(const char* text) { return QUuid::fromString(QLatin1StringView(text)); }
};

TEST_F(PracticeHistoryTest, WritesTheFileFormatAndReadsItBack) {
    {
        PracticeHistory history;
        EXPECT_TRUE(history.sessions().empty());
        // Both dates in this test are exact in binary (a quarter and a half), so they can be
        // compared for equality after the trip through text.
        history.append({id(kLowerId), 732038400.25, 80});
        history.append({id(kUpperId), -1.5, 0});
    }
    const std::string bytes = read(file_);
    EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos) << bytes;  // compact
    const nlohmann::json doc = nlohmann::json::parse(bytes);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0],
              nlohmann::json({{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, {"date", 732038400.25}, {"score", 80}}));
    // The comparison above would also pass for 80.0, because the JSON library compares integers
    // and floats by value; the stored type needs its own check.
    EXPECT_TRUE(doc[0]["score"].is_number_integer());
    EXPECT_EQ(doc[1], nlohmann::json({{"id", kUpperId}, {"date", -1.5}, {"score", 0}}));

    // The history that wrote the sessions has gone out of scope, so these come from the file.
    const PracticeHistory reloaded;
    EXPECT_EQ(reloaded.sessions(),
              (std::vector<PracticeSession>{{id(kLowerId), 732038400.25, 80}, {id(kUpperId), -1.5, 0}}));
}

TEST_F(PracticeHistoryTest, ReadsIdsInEitherCaseIntegralDatesAndKeysInAnyOrder) {
    // The second entry has an exponent in its date, a whole score written as a float and an
    // unknown key: it must load as 150000000 and 80, with the key ignored.
    write(std::string("[{\"score\":55,\"id\":\"") + kLowerId + "\",\"date\":700000000}," + "{\"date\":1.5e8,\"id\":\"" +
          kUpperId + "\",\"score\":80.0,\"note\":\"kept by a newer version\"}]");
    EXPECT_EQ(PracticeHistory().sessions(),
              (std::vector<PracticeSession>{{id(kLowerId), 700000000, 55}, {id(kUpperId), 150000000, 80}}));
}

// The number limits: 1e400 exceeds the largest double, about 1.8e308; 3e11 seconds is some 9,500
// years after 2001; 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but
// not a signed one.
TEST_F(PracticeHistoryTest, AnyBadEntryGivesAnEmptyHistoryAndLeavesTheFile) {
    const std::string good = std::string("{\"id\":\"") + kUpperId + "\",\"date\":1.5,\"score\":70}";
    // Pastes its arguments in as raw JSON, so a text value must bring its own quotes, as okId
    // does; this lets a case put a value of the wrong type in any field.
    const auto entry = [](const std::string& id, const std::string& date, const std::string& score) {
        return "{\"id\":" + id + ",\"date\":" + date + ",\"score\":" + score + "}";
    };
    const std::string okId = std::string("\"") + kUpperId + "\"";
    std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"not JSON", "practice makes perfect"},
        {"JSON cut short", "[" + good},
        {"an object", good},
        {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
    };
    // Each bad entry follows a good one: there is no partial recovery.
    for (const auto& [name, bad] : std::vector<std::pair<const char*, std::string>>{
             {"an array", "[1,2,3]"},
             {"null entry", "null"},
             {"no score", "{\"id\":" + okId + ",\"date\":1.5}"},
             {"no id", "{\"date\":1.5,\"score\":70}"},
             {"no date", "{\"id\":" + okId + ",\"score\":70}"},
             {"id a number", entry("12", "1.5", "70")},
             {"id with braces", entry(std::string("\"{") + kUpperId + "}\"", "1.5", "70")},
             {"id without hyphens", entry("\"7C9E6679742540DE944BE07FC1F90AE7\"", "1.5", "70")},
             {"id one digit short", entry("\"7C9E6679-7425-40DE-944B-E07FC1F90AE\"", "1.5", "70")},
             {"id not hexadecimal", entry("\"7C9E6679-7425-40DE-944B-E07FC1F90AEG\"", "1.5", "70")},
             {"date a string", entry(okId, "\"2024-03-13\"", "70")},
             {"date too large for a double", entry(okId, "1e400", "70")},
             {"date after the year 9999", entry(okId, "3e11", "70")},
             {"date before the year 1", entry(okId, "-7e10", "70")},
             {"score a string", entry(okId, "1.5", "\"70\"")},
             {"score a Boolean", entry(okId, "1.5", "true")},
             {"score not whole", entry(okId, "1.5", "70.5")},
             {"score beyond 64 bits", entry(okId, "1.5", "18446744073709551615")},
             {"score a float beyond 64 bits", entry(okId, "1.5", "1e30")},
         })
        cases.emplace_back(name, "[" + good + "," + bad + "]");
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write(bytes);
        const PracticeHistory history;
        EXPECT_TRUE(history.sessions().empty());
        EXPECT_EQ(read(file_), bytes);  // loading never changes the file
    }
    // Dates and scores just inside the limits load.
    write("[" + good + "," + entry(okId, "-6e10", "-3") + "]");
    // -6e10 seconds is about 1,900 years before 2001, still after the year 1, while the rejected
    // -7e10 is about 2,200 years. A negative score is accepted.
    EXPECT_EQ(PracticeHistory().sessions().size(), 2u);
}

// One bad entry used to empty the history in memory, and the next save wrote that over the file: every earlier
// session was lost.
TEST_F(PracticeHistoryTest, AFileThatDidNotLoadIsSetAsideBeforeTheFirstSave) {
    // The second entry has no score, which makes the whole file unreadable although the first
    // entry is good.
    const std::string damaged = std::string("[{\"id\":\"") + kUpperId + "\",\"date\":1.5,\"score\":70},{\"id\":\"" +
                                kLowerId + "\",\"date\":2.5}]";
    write(damaged);
    PracticeHistory history;
    // Loading alone moves nothing; the file is set aside only when the append below has to save.
    EXPECT_EQ(read(file_), damaged);
    history.append({id(kLowerId), 10, 55});
    EXPECT_EQ(read(dir_ / "Vantorelle" / "practice_sessions.unreadable.json"), damaged);
    EXPECT_EQ(PracticeHistory().sessions(), (std::vector<PracticeSession>{{id(kLowerId), 10, 55}}));
    history.append({id(kUpperId), 20, 65});  // set aside once only
    EXPECT_EQ(PracticeHistory().sessions().size(), 2u);

    // A second damaged file keeps the first one that was set aside.
    write("not JSON");
    PracticeHistory again;
    again.append({id(kUpperId), 30, 75});
    EXPECT_EQ(read(dir_ / "Vantorelle" / "practice_sessions.unreadable.json"), damaged);
    // Had the second append above set the good file aside as well, this name would already be
    // taken, so the check also covers that.
    EXPECT_EQ(read(dir_ / "Vantorelle" / "practice_sessions.unreadable-2.json"), "not JSON");
    EXPECT_EQ(PracticeHistory().sessions(), (std::vector<PracticeSession>{{id(kUpperId), 30, 75}}));
}

// The file used to be written in place: a crash mid-write lost the history. A save now writes a new file and renames
// it over the old one, so the old file's contents are never touched (a hard link to it still shows them).
TEST_F(PracticeHistoryTest, ASaveReplacesTheFileWholeWithoutWritingIntoIt) {
    PracticeHistory history;
    history.append({id(kLowerId), 10, 55});
    const std::string first = read(file_);
    // The link lies outside the history's folder, so the folder scan below still expects a single
    // file.
    std::filesystem::create_hard_link(file_, dir_ / "old_inode");
    history.append({id(kUpperId), 20, 65});
    EXPECT_EQ(read(dir_ / "old_inode"), first);
    EXPECT_EQ(PracticeHistory().sessions().size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
        EXPECT_EQ(entry.path().filename(), "practice_sessions.json");  // no temporary file left behind
}

TEST_F(PracticeHistoryTest, WeeklyValuesFollowTheCalendarsZoneAndFirstWeekday) {
    struct Case {
        const char* zone;
        // 1 is Sunday and 2 is Monday: for New York, 732038400 - 731822400 is 60 hours, from
        // Wednesday noon back to Monday midnight.
        int firstWeekday;
        double now, weekStart, nextWeekStart, sevenWeeksBackStart;  // seconds since 2001, computed with Python
    };
    // Wednesday 2024-03-13 12:00 local time. New York changed to summer time on Sunday 2024-03-10 at 02:00, so its
    // week that starts on Sunday is an hour short.
    for (const Case& c : {Case{"America/New_York", 2, 732038400, 731822400, 732427200, 727592400},
                          Case{"America/New_York", 1, 732038400, 731739600, 732340800, 727506000},
                          Case{"Asia/Kolkata", 2, 732004200, 731788200, 732393000, 727554600},
                          Case{"Asia/Kolkata", 1, 732004200, 731701800, 732306600, 727468200}}) {
        SCOPED_TRACE(std::string(c.zone) + ", first weekday " + std::to_string(c.firstWeekday));
        // Each row starts without the sessions the row before it saved.
        std::filesystem::remove(file_);
        const WeekCalendar calendar(c.zone, c.firstWeekday);
        const auto week = calendar.weekInterval(c.now);
        ASSERT_TRUE(week);
        EXPECT_EQ(week->start, c.weekStart);
        EXPECT_EQ(week->end, c.nextWeekStart);

        PracticeHistory history;
        // Weeks without sessions have no value, which is not the same as an average of 0.
        EXPECT_EQ(history.weeklyAverages(calendar, c.now), (std::array<std::optional<int64_t>, 8>{}));
        // A week includes both its first instant and its end, so this session counts twice: (40 +
        // 91) / 2 is 65 for this week and (40 + 60) / 2 is 50 for the last.
        history.append({QUuid::createUuid(), c.weekStart, 40});                    // this week and the last
        history.append({QUuid::createUuid(), c.now, 91});                          // this week
        history.append({QUuid::createUuid(), c.weekStart - 3 * 86400, 60});        // last week
        history.append({QUuid::createUuid(), c.sevenWeeksBackStart + 86400, 30});  // seven weeks back
        // One second before the oldest of the eight weeks begins, so the array leaves it out, but
        // weekAverage(8) below finds it.
        history.append({QUuid::createUuid(), c.sevenWeeksBackStart - 1, 100});     // eight weeks back: in none
        EXPECT_EQ(history.weeklyAverages(calendar, c.now),
                  (std::array<std::optional<int64_t>, 8>{30, {}, {}, {}, {}, {}, 50, 65}));
        // weekAverage counts weeks back from now, while the array above runs from the oldest week
        // to this one: week 0 is its last element.
        EXPECT_EQ(history.weekAverage(0, calendar, c.now), 65);
        EXPECT_EQ(history.weekAverage(8, calendar, c.now), 100);
        EXPECT_EQ(history.weekAverage(0, calendar, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    }
    EXPECT_THROW(WeekCalendar("Mars/Olympus_Mons", 1), std::invalid_argument);
    EXPECT_THROW(WeekCalendar("UTC", 8), std::invalid_argument);
}

// 80, 91 and 70 add up to 241, whose third is cut to 80. The pair -3 and -4 tells truncation from
// rounding down: -3.5 becomes -3, not -4.
TEST(PracticeSessionMean, TruncatesTowardZeroAndNeverOverflows) {
    // Three of these add up to more than 64 bits can hold, yet their mean must come out exact.
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<int64_t> values;
        std::optional<int64_t> mean;
    };
    for (const Case& c : {Case{{80, 91, 70}, 80}, Case{{55}, 55}, Case{{70, 85}, 77}, Case{{-3, -4}, -3},
                          Case{{big, big, big}, big}, Case{{}, std::nullopt}}) {
        EXPECT_EQ(integerMean(c.values), c.mean);
    }
}

}  // namespace
}  // namespace vantorelle
