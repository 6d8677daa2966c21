/*
 * These tests check how practice sentences are handed out and how recently used ones are kept from
 * coming back. The fixture points the configuration folder at a temporary directory and supplies a
 * seeded random index, so draws do not depend on chance. Most tests write or read the stored
 * recent list through `Settings`, call `pick`, and compare the list afterwards with what was
 * picked. The last one calls `unused` directly and needs no stored state.
 */
#include "practice/practice_prompts.h"

#include <gtest/gtest.h>

#include <QSet>

#include <QVariant>
#include <random>
#include "tests/practice/qt_printers.h"

#include "platform/base/settings.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class PracticePromptsTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Must stay below `dir_`: members are initialised in declaration order, and this one reads the
    // directory's path.
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
    std::mt19937_64 engine_{20240313};
    // The distribution includes both ends, so a bound of 80 yields 0 to 79. A bound of 0 would
    // wrap around to the largest `size_t`, so callers must pass at least 1.
    PracticePrompts::RandomIndex random_ = [this](size_t bound) {
        return std::uniform_int_distribution<size_t>(0, bound - 1)(engine_);
    };

    static QStringList recent() { return Settings().value(PracticePrompts::kRecentKey).toStringList(); }
    static void setRecent(const QVariant& v) { Settings().setValue(PracticePrompts::kRecentKey, v); }
};

TEST_F(PracticePromptsTest, HoldsEightyDistinctSentencesWithThePinnedWordings) {
    const QStringList& s = PracticePrompts::sentences();
    ASSERT_EQ(s.size(), 80);
    EXPECT_EQ(QSet<QString>(s.begin(), s.end()).size(), 80);
    EXPECT_EQ(s[0], "The birch canoe slid on the smooth planks.");
    EXPECT_EQ(s[2], "It is easy to tell the depth of a well.");
    EXPECT_EQ(s[65], "Cars and buses stalled in snow drifts.");
    EXPECT_EQ(s[79], "The fruit peel was cut in thick slices.");
    for (const QString& sentence : s) {
        SCOPED_TRACE(sentence.toStdString());
        EXPECT_TRUE(sentence[0].isUpper());
        EXPECT_TRUE(sentence.endsWith('.'));
    }
}

TEST_F(PracticePromptsTest, PicksAvoidRecentSentencesAndTheListKeepsTheLast24) {
    QStringList expected;  // what the recent list must hold: every pick, appended, the last 24 kept
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Read before `pick`, which itself appends to the stored list.
        const QStringList before = recent();
        const QStringList picked = PracticePrompts::pick(3, random_);
        ASSERT_EQ(picked.size(), 3);
        EXPECT_EQ(QSet<QString>(picked.begin(), picked.end()).size(), 3);
        for (const QString& p : picked) {
            EXPECT_TRUE(PracticePrompts::sentences().contains(p));
            EXPECT_FALSE(before.contains(p)) << p.toStdString() << " was handed out recently";
        }
        expected.append(picked);
        // After eight rounds there are 24 entries and `mid(0)` keeps them all; the ninth makes 27,
        // and `mid(3)` drops the oldest three.
        expected = expected.mid(std::max<qsizetype>(expected.size() - 24, 0));
        EXPECT_EQ(recent(), expected);
    }
    EXPECT_EQ(recent().size(), 24);
}

TEST_F(PracticePromptsTest, ForeignAndRepeatedEntriesExcludeNothingButTheirOwnTexts) {
    const QString first = PracticePrompts::sentences()[0];
    const QStringList stored = {"Not a practice sentence.", "Not a practice sentence.", first, first};
    for (int round = 0; round < 30; ++round) {
        setRecent(stored);
        const QStringList picked = PracticePrompts::pick(3, random_);
        EXPECT_FALSE(picked.contains(first));
        EXPECT_EQ(recent(), stored + picked);  // nothing removed, duplicates kept
    }
    // The last round left 4 + 3 = 7 entries. Seven more picks add 21, making 28, so the cut to 24
    // drops exactly the four stored ones.
    for (int round = 0; round < 7; ++round) PracticePrompts::pick(3, random_);
    EXPECT_EQ(recent().size(), 24);
    EXPECT_FALSE(recent().contains("Not a practice sentence."));  // aged out
}

TEST_F(PracticePromptsTest, AStoredValueThatIsNoArrayOfStringsCountsAsEmpty) {
    // The bare text is a real sentence because `QVariant` would convert it to a one-element list,
    // which must not count as a stored entry.
    for (const QVariant& stored :
         {QVariant(QStringLiteral("The birch canoe slid on the smooth planks.")), QVariant(42),
          QVariant(QVariantList{QStringLiteral("The birch canoe slid on the smooth planks."), 3}),
          QVariant(QVariantMap{})}) {
        SCOPED_TRACE(stored.typeName());
        setRecent(stored);
        const QStringList picked = PracticePrompts::pick(3, random_);
        EXPECT_EQ(recent(), picked);
    }
}

TEST_F(PracticePromptsTest, AskingForMoreThanRemainDrawsFromAllEighty) {
    setRecent(PracticePrompts::sentences().mid(0, 24));
    const QStringList sixty = PracticePrompts::pick(60, random_);  // 56 remain: all 80 are candidates
    EXPECT_EQ(QSet<QString>(sixty.begin(), sixty.end()).size(), 60);
    // Sixty picks overflow the list of 24, so only those from index 36 on remain.
    EXPECT_EQ(recent(), sixty.mid(36));
    EXPECT_EQ(PracticePrompts::pick(100, random_).size(), 80);
    EXPECT_TRUE(PracticePrompts::pick(0, random_).isEmpty());
}

TEST_F(PracticePromptsTest, CanonicallyEquivalentTextsAreTheSameSentence) {
    const QStringList in = {QStringLiteral(u"Caf\u00E9 au lait."), QStringLiteral("Tea.")};
    // The accented letter is one code point in the input and a letter plus combining accent here,
    // which a plain `QString` comparison would tell apart.
    EXPECT_EQ(PracticePrompts::unused(in, {QStringLiteral(u"Cafe\u0301 au lait.")}), QStringList({"Tea."}));
    EXPECT_EQ(PracticePrompts::unused(in, {QStringLiteral("Cafe au lait.")}), in);
}

}  // namespace
}  // namespace vantorelle
