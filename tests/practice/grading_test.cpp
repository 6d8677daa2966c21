/*
 * Checks how a transcript is graded against the sentence that was to be read: the score, the mark
 * on each heard word and the tip. A table of cases goes through one loop that grades each pair and
 * compares all three. Small helpers build the expected tips and sentences of numbered words, so
 * that a fraction such as 23 of 40 is easy to set up. A second test grades one pair twice to see
 * that heard words keep their spelling and that ids are not reused.
 */
#include "practice/grading.h"

#include <gtest/gtest.h>

#include <QSet>

#include "tests/practice/qt_printers.h"

namespace vantorelle {
namespace {

// Expected at 95 and 100. At 90 the tip already names a word.
const QString kExcellent = QStringLiteral(u"Excellent \u2014 every word was recognized on the first pass.");
// Expected when the sentence has no words, so there is no missed word to name.
const QString kRanTogether =
    QStringLiteral(u"Words ran together \u2014 short pauses between phrases help the listener.");

// Takes the first missed word in its normalized form, lower case and without punctuation. A word
// that was nothing but punctuation leaves the quotes empty.
QString unclear(const QString& word) {
    return QStringLiteral(u"\u201C") + word +
           QStringLiteral(
               u"\u201D was unclear \u2014 slow down on that word and keep the device head sealed against "
               u"your neck.");
}

// "w1 w2 ... wn", and the same with only the first k words.
QString numbered(int n, int k = -1) {
    // A negative k stands for all n words; numbered(8, 3) gives "w1 w2 w3".
    QStringList out;
    for (int i = 1; i <= (k < 0 ? n : k); ++i) out.append(QStringLiteral("w%1").arg(i));
    return out.join(' ');
}

// The heard words' marks as one string, "+" matched and "-" not.
QString marks(const Grading::Result& r) {
    // Words heard in excess get a mark too, while missed words of the sentence leave no trace
    // here.
    QString out;
    for (const Grading::HeardWord& w : r.heard) out.append(w.matched ? '+' : '-');
    return out;
}

TEST(Grading, ScoresMarksAndTips) {
    struct Case {
        const char* name;
        QString prompt, heard;
        // The matched share of the sentence's words in percent, rounded with halves going up: 7 of
        // 8 is 87.5 and gives 88, 1 of 8 is 12.5 and gives 13. Extra heard words do not lower it.
        int score;
        QString marks, tip;
    };
    const QString birch = QStringLiteral("The birch canoe slid on the smooth planks.");
    QString nineteen = numbered(20);
    // The space goes with the word, so the rest stays separated by single spaces. remove takes out
    // every occurrence, but " w5" occurs once among w1 to w20.
    nineteen.remove(QStringLiteral(" w5"));
    // Works on a copy because remove changes the string in place and nineteen is still needed.
    // With w3 and w5 both gone, the tip has to name w3, the earlier one.
    const QString eighteen = QString(nineteen).remove(QStringLiteral(" w3"));
    // Position matters as well as presence: "b a" for "a b" scores 0 although both words were
    // said. A lone dash in the sentence counts as a word, so "stop now" reaches 2 of 3, or 67.
    const std::vector<Case> cases = {
        {"case and punctuation only", QStringLiteral("It snowed, rained, and hailed the same morning."),
         QStringLiteral("it snowed rained and hailed the same morning"), 100, "++++++++", kExcellent},
        {"empty transcript", birch, "", 0, "", unclear("the")},
        {"transcript of white space", birch, QStringLiteral(" \t\n\u00A0 "), 0, "", unclear("the")},
        {"empty sentence", "", QStringLiteral("hello there"), 0, "--", kRanTogether},
        {"both empty", "", "", 0, "", kRanTogether},
        {"first word missed", birch, QStringLiteral("birch canoe slid on the smooth planks"), 88, "+++++++",
         unclear("the")},
        {"19 of 20", numbered(20), nineteen, 95, QString(19, '+'), kExcellent},
        {"18 of 20", numbered(20), eighteen, 90, QString(18, '+'), unclear("w3")},
        {"1 of 8", numbered(8), numbered(8, 1), 13, "+", unclear("w2")},
        {"3 of 8", numbered(8), numbered(8, 3), 38, "+++", unclear("w4")},
        {"5 of 8", numbered(8), numbered(8, 5), 63, "+++++", unclear("w6")},
        {"7 of 8", numbered(8), numbered(8, 7), 88, "+++++++", unclear("w8")},
        {"2 of 3", numbered(3), numbered(3, 2), 67, "++", unclear("w3")},
        {"1 of 3", numbered(3), numbered(3, 1), 33, "+", unclear("w2")},
        {"11 of 40", numbered(40), numbered(40, 11), 28, QString(11, '+'), unclear("w12")},
        // 23 / 40 * 100 is just below 57.5 in double precision.
        {"23 of 40", numbered(40), numbered(40, 23), 57, QString(23, '+'), unclear("w24")},
        {"46 of 80", numbered(80), numbered(80, 46), 57, QString(46, '+'), unclear("w47")},
        {"swapped words", QStringLiteral("a b"), QStringLiteral("b a"), 0, "--", unclear("a")},
        {"a word said twice", QStringLiteral("the birch canoe"), QStringLiteral("the the birch canoe"), 100, "-+++",
         kExcellent},
        {"the tip names the normalized form", QStringLiteral("Hello, World!"), QStringLiteral("hello"), 50, "+",
         unclear("world")},
        // Unicode
        {"no-break space and line separator split words", QStringLiteral(u"go\u00A0forward\u2028ten meters"),
         QStringLiteral(u"go forward\u2028\u2028ten\u00A0meters"), 100, "++++", kExcellent},
        {"apostrophe and case", QStringLiteral("The man's hat."), QStringLiteral("the Mans hat"), 100, "+++",
         kExcellent},
        {"decomposed against precomposed", QStringLiteral(u"Caf\u00E9 au lait."), QStringLiteral(u"cafe\u0301 au lait"),
         100, "+++", kExcellent},
        {"full lower-case mapping", QStringLiteral(u"\u0130stanbul"), QStringLiteral(u"i\u0307stanbul"), 100, "+",
         kExcellent},
        {"a word that normalizes to nothing is missed", QStringLiteral(u"Stop \u2014 now."), QStringLiteral("stop now"),
         67, "++", unclear("")},
        {"two empty forms are equal", QStringLiteral(u"Stop \u2014 now."), QStringLiteral("stop ... now"), 100, "+++",
         kExcellent},
        // The emoji with its skin tone is one character, neither letter nor digit; the marks without a base are a
        // word of their own; the invalid bytes became U+FFFD.
        {"emoji, stray marks and bad UTF-8", QStringLiteral(u"Go \U0001F44D\U0001F3FD forward"),
         QStringLiteral(u"\u0301\u0301 ") + QString::fromUtf8("go \xFF\xFE forward \xC3"), 100, "-+++-", kExcellent},
        {"an unpaired surrogate", QStringLiteral("go"), QString(QChar(0xD800)) + QStringLiteral(" go"), 100, "-+",
         kExcellent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Grading::Result r = Grading::grade(c.prompt, c.heard);
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(marks(r), c.marks);
        EXPECT_EQ(r.tip, c.tip);
    }
}

TEST(Grading, HeardWordsKeepTheirTextAndGetFreshIds) {
    const QString prompt = QStringLiteral("It snowed, rained, and hailed the same morning.");
    // Mixes spaces, a tab and a line break between words and at the ends. The texts must lose this
    // white space but keep case and punctuation, even though "rained;" and "HAILED" match only
    // after normalizing.
    const QString heard = QStringLiteral("  It snowed,\trained; and\r\nHAILED  ");
    const Grading::Result first = Grading::grade(prompt, heard), second = Grading::grade(prompt, heard);
    QStringList texts;
    QSet<QUuid> ids;
    for (const auto* r : {&first, &second}) {
        // The texts start over for each result, whereas the ids are gathered across both.
        texts.clear();
        for (const Grading::HeardWord& w : r->heard) {
            texts.append(w.text);
            EXPECT_FALSE(w.id.isNull());
            ids.insert(w.id);
        }
        EXPECT_EQ(texts, QStringList({"It", "snowed,", "rained;", "and", "HAILED"}));
        EXPECT_EQ(marks(*r), "+++++");
    }
    // Five words in each of two results. A set drops duplicates, so an id repeated within a result
    // or between the two would make it smaller.
    EXPECT_EQ(ids.size(), 10);
}

}  // namespace
}  // namespace vantorelle
