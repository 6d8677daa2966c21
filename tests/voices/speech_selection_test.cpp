/*
 * Checks how a recording is reduced to its speech: the energy gate marks loud cells, the
 * classifier's windows vote on which cells are speech, and the cut joins the kept cells with
 * margins and shortened pauses. The stages are tested one by one first and then together through
 * selectSpeech. Inputs are built in cells of 320 samples, 20 ms at 16 kHz, and a scripted
 * classifier stands in for the real one, so expected results can be counted by hand. The tests
 * share no state and can run in any order.
 */
#include "voices/speech_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/voices/scripted_classifier.h"

namespace vantorelle::VoiceAudio {
namespace {

using testing::cellWindow;
using testing::ScriptedClassifier;

// Samples whose every cell is a constant level, one level per cell.
std::vector<float> cellsAt(const std::vector<float>& levels) {
    std::vector<float> x;
    for (float level : levels) x.insert(x.end(), kCellSamples, level);
    return x;
}

// Samples whose value is their cell's index, so a cut shows which cells it took.
std::vector<float> numberedCells(int cells) {
    std::vector<float> x;
    for (int i = 0; i < cells; ++i) x.insert(x.end(), kCellSamples, static_cast<float>(i));
    return x;
}

// Reads the first sample of each 320-sample step, so it names the right cells only when the cut
// takes whole cells. Small integers are exact in a float, so the cast back loses nothing.
std::vector<int> cellsOf(const std::vector<float>& samples) {
    std::vector<int> cells;
    for (size_t i = 0; i < samples.size(); i += kCellSamples) cells.push_back(static_cast<int>(samples[i]));
    return cells;
}

std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
}

// The indices in the list must be below the cell count; their order does not matter, and a
// duplicate changes nothing.
std::vector<bool> maskOf(int cells, const std::vector<int>& on) {
    std::vector<bool> m(static_cast<size_t>(cells), false);
    for (int i : on) m[static_cast<size_t>(i)] = true;
    return m;
}

// The result has one entry per whole cell: 1000 / 320 gives 3, 1599 gives 4 and 1600 gives 5. The
// pair 1599 and 1600 pins the length from which levels are compared, since the same silence flips
// from all active to none active.
TEST(EnergyGate, ShortRecordings) {
    EXPECT_TRUE(energyGate(std::vector<float>(300, 0.5f)).empty());  // no whole cell
    EXPECT_EQ(energyGate(std::vector<float>(319, 0.5f)).size(), 0u);
    // Under 1600 samples every whole cell is active, even silent ones: no levels are compared.
    EXPECT_EQ(energyGate(std::vector<float>(1000, 0.0f)), std::vector<bool>(3, true));
    EXPECT_EQ(energyGate(std::vector<float>(1599, 0.0f)), std::vector<bool>(4, true));
    // From 1600 on, all zeros have no level at all: nothing is active.
    EXPECT_EQ(energyGate(std::vector<float>(1600, 0.0f)), std::vector<bool>(5, false));
    EXPECT_EQ(energyGate(std::vector<float>(64000, 0.0f)), std::vector<bool>(200, false));
}

TEST(EnergyGate, ThresholdFollowsBackgroundBetweenFloorAndCeiling) {
    // 50 cells: 20 of background, two probes just at and just above the expected threshold, 28 loud (level 1).
    // The 20th percentile is the background and the 90th the loud level.
    struct Case {
        float background, threshold;
    };
    // With the loud level at 1, a background of 0.001 would give 0.0025 and is raised to 0.04;
    // 0.02 gives 0.05, which lies between the limits; 0.2 would give 0.5 and is lowered to 0.4.
    for (auto c : {Case{0.001f, 0.04f},        // floor: 0.04 of the loud level
                   Case{0.02f, 2.5f * 0.02f},  // 2.5 times the background
                   Case{0.2f, 0.4f}}) {        // ceiling: 0.4 of the loud level
        SCOPED_TRACE(c.background);
        std::vector<float> levels(20, c.background);
        levels.push_back(c.threshold);
        // A tenth of a percent above the threshold, enough that rounding in the level calculation
        // cannot put this probe on the wrong side.
        levels.push_back(std::nextafter(c.threshold * 1.001f, 1.0f));
        levels.resize(50, 1.0f);
        const auto active = energyGate(cellsAt(levels));
        ASSERT_EQ(active.size(), 50u);
        EXPECT_FALSE(active[0]);
        EXPECT_FALSE(active[20]) << "a cell at the threshold is not above it";
        EXPECT_TRUE(active[21]);
        EXPECT_TRUE(active[49]);
        // The upper probe and the 28 loud cells: 29 of 50.
        EXPECT_DOUBLE_EQ(activeFraction(active), 29.0 / 50.0);
    }
    // No cells give 0 rather than a division by zero.
    EXPECT_EQ(activeFraction({}), 0.0);
}

// A tie goes to speech: 2 of 4 passes, 1 of 3 does not. By the same rule 0 of 0 passes, which is
// why a cell without windows counts as speech.
TEST(SpeechCells, HalfOrMoreOfTheCoveringWindowsMakeSpeech) {
    // votes, speech votes -> speech
    EXPECT_EQ(speechCells({0, 4, 4, 3, 3, 1, 1}, {0, 2, 1, 1, 2, 0, 1}),
              (std::vector<bool>{true, true, false, false, true, false, true}));
}

TEST(ClassificationCollector, FoldsLabelsIntoKinds) {
    ClassificationCollector collector;
    collector.collect({0.5, 1.0, {}});  // no classifications: ignored
    // Clapping and applause are one kind, and the stronger label sets its confidence: 0.7, not the
    // sum 0.9. The label "crowd" is reported as "crowd noise", and the top label keeps its raw
    // name.
    collector.collect({0.25, 1.0, {{"clapping", 0.7}, {"music", 0.6}, {"applause", 0.2}, {"crowd", 0.1}}});
    collector.collect({0.5, 1.0, {{"noise", 0.4}, {"speech", 0.35}, {"laughter", 0.2}}});
    ASSERT_EQ(collector.windows().size(), 2u);
    EXPECT_FALSE(collector.failed());

    const ClassWindow& a = collector.windows()[0];
    EXPECT_EQ(a.start, 0.25);
    EXPECT_EQ(a.end, 1.25);
    EXPECT_EQ(a.top, "clapping");
    EXPECT_EQ(a.speechConfidence, 0.0);
    const std::map<std::string, double> kinds = {{"applause", 0.7}, {"cheering", 0.0}, {"crowd noise", 0.1},
                                                 {"music", 0.6},    {"singing", 0.0},  {"laughter", 0.0}};
    EXPECT_EQ(a.kinds, kinds);

    const ClassWindow& b = collector.windows()[1];
    EXPECT_EQ(b.top, "noise");
    EXPECT_EQ(b.speechConfidence, 0.35);
    // All six kinds have an entry even when the window lacks their labels; "noise" is the top
    // label but adds no kind.
    EXPECT_EQ(b.kinds.size(), 6u);
    EXPECT_EQ(b.kinds.at("laughter"), 0.2);
}

// A failed classifier and one that reports no windows differ for classify, which gives nothing for
// the first and an empty collection for the second. For speechMask both mean no mask, so the
// caller falls back to the energy gate.
TEST(Classify, ClassifierFailureGivesNothing) {
    ScriptedClassifier failing;
    EXPECT_FALSE(classify(std::vector<float>(16000), failing).has_value());
    ScriptedClassifier empty(std::vector<ClassificationResult>{});
    ASSERT_TRUE(classify(std::vector<float>(16000), empty).has_value());
    EXPECT_FALSE(speechMask(std::vector<float>(16000), 50, empty).has_value());
    EXPECT_FALSE(speechMask(std::vector<float>(16000), 50, failing).has_value());
}

TEST(SpeechMask, WindowsVoteOnTheCellsTheyCover) {
    const Classification speech{"speech", 0.9};
    const Classification music{"music", 0.8};
    const Classification unsureSpeech{"speech", 0.3};  // top label, so still speech
    const Classification quietSpeech{"speech", 0.5};   // not top, but confident enough

    struct Case {
        const char* name;
        std::vector<ClassificationResult> windows;
        int cells;
        std::optional<std::vector<int>> speech;  // nullopt: no mask at all
    };
    // In "one of three does not", cells 0 and 1 lie under all four windows, two of them speech,
    // and pass; cells 2 and 3 lie under three, one of them speech, and fail. The pair 0.5 and 0.49
    // shows that the confidence limit itself counts as speech.
    const std::vector<Case> cases = {
        {"no cells", {cellWindow(0, 10, {speech})}, 0, std::nullopt},
        {"speech nowhere", {cellWindow(0, 10, {music})}, 10, std::nullopt},
        {"cells no window covers count as speech",
         {cellWindow(0, 4, {speech}), cellWindow(4, 8, {music})},
         10,
         std::vector<int>{0, 1, 2, 3, 8, 9}},
        {"two of four windows make speech",
         {cellWindow(0, 4, {speech}), cellWindow(0, 4, {music}), cellWindow(0, 4, {unsureSpeech}),
          cellWindow(0, 4, {music})},
         4,
         std::vector<int>{0, 1, 2, 3}},
        {"one of three does not",
         {cellWindow(0, 2, {speech}), cellWindow(0, 4, {music}), cellWindow(0, 4, {music}), cellWindow(0, 4, {speech})},
         4,
         std::vector<int>{0, 1}},
        {"speech confidence 0.5 under another top label",
         {cellWindow(0, 2, {music, quietSpeech}), cellWindow(2, 4, {music, {"speech", 0.49}})},
         4,
         std::vector<int>{0, 1}},
        {"windows past the end are cut to the cells there are",
         {cellWindow(2, 400, {speech})},
         6,
         std::vector<int>{0, 1, 2, 3, 4, 5}},
        {"a window wholly past the end is ignored",
         {cellWindow(0, 3, {speech}), cellWindow(10, 20, {music})},
         6,
         std::vector<int>{0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClassifier classifier(c.windows);
        // The cell count is passed separately and sets the mask's length. The 16000 samples only
        // reach the scripted classifier, which ignores their content, so they need not match it.
        const auto mask = speechMask(std::vector<float>(16000), c.cells, classifier);
        // Must stop the test on a mismatch, because the expected list is dereferenced below
        // whenever there is a mask.
        ASSERT_EQ(mask.has_value(), c.speech.has_value());
        if (mask) {
            EXPECT_EQ(mask->speech, maskOf(c.cells, *c.speech));
        }
    }
}

TEST(SpeechMask, WindowTimesMapToCells) {
    // The classifier's own grid: a window from 0.25 s to 1.25 s covers cells 12 to 62.
    ScriptedClassifier classifier(
        std::vector<ClassificationResult>{{0.0, 1.0, {{"speech", 1}}}, {0.25, 1.0, {{"music", 1}}}});
    // 0.25 / 0.02 is 12.5 and truncates to cell 12; 1.25 / 0.02 is 62.5 and rounds up to 63, the
    // first cell not covered. A window thus takes in cells it covers only partly at either edge.
    const auto mask = speechMask(std::vector<float>(32000), 100, classifier);
    ASSERT_TRUE(mask);
    // Cells 12..49 have one vote of each (speech), 50..62 only the music window, 63.. none (speech).
    std::vector<int> speech = range(0, 50);
    for (int i : range(63, 100)) speech.push_back(i);
    EXPECT_EQ(mask->speech, maskOf(100, speech));
}

TEST(SpeechMask, NamesTheTwoKindsHeardLongest) {
    std::vector<ClassificationResult> windows = {cellWindow(0, 50, {{"speech", 0.9}})};
    // Each window counts as 0.25 s of its kind, however long it is and however many others overlap
    // it, so 12 windows over the same cells make 3 s.
    const auto add = [&](int count, std::vector<Classification> labels) {
        for (int i = 0; i < count; ++i) windows.push_back(cellWindow(50, 100, labels));
    };
    add(12, {{"music", 0.9}});                       // 3 s
    add(8, {{"laughter", 0.6}, {"music", 0.4}});     // 2 s of laughter; music under 0.5 does not count
    add(6, {{"clapping", 0.7}, {"applause", 0.2}});  // 1.5 s of applause
    add(3, {{"cheering", 0.9}});                     // 0.75 s: too little to name
    add(1, {{"speech", 0.55}, {"singing", 0.9}});    // a speech window counts no kinds
    ScriptedClassifier classifier(windows);
    const auto mask = speechMask(std::vector<float>(32000), 100, classifier);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->kinds, (std::vector<std::string>{"music", "laughter"}));

    // Two windows of clapping and two of applause add up to 1 s of one kind, enough to name it.
    // Counted apart, each label would have 0.5 s, less than the 0.75 s found too little above.
    ScriptedClassifier fewer({cellWindow(0, 50, {{"speech", 0.9}}), cellWindow(50, 100, {{"clapping", 0.7}}),
                              cellWindow(50, 100, {{"clapping", 0.7}}), cellWindow(50, 100, {{"applause", 0.7}}),
                              cellWindow(50, 100, {{"applause", 0.7}})});
    EXPECT_EQ(speechMask(std::vector<float>(32000), 100, fewer)->kinds, (std::vector<std::string>{"applause"}));
}

TEST(Cut, MarginsPausesAndDroppedCells) {
    struct Case {
        const char* name;
        int cells;
        std::vector<int> keep, dropped, expected;
    };
    auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A pause is the run of cells between two kept ones: keeping 10 and 61 leaves cells 11 to 60,
    // which is 50, and all stay. Keeping 10 and 62 leaves 51, of which 11 to 26 stay, and cell 62
    // follows at once without a lead-in of its own. Dropped cells are skipped without being
    // replaced: with 12 and 13 dropped, the margins reach no further.
    const std::vector<Case> cases = {
        {"nothing kept", 40, {}, {}, {}},
        {"margins of 8 cells", 40, {20}, {}, range(12, 29)},
        {"lead-in cut short by the start", 40, {3}, {}, range(0, 12)},
        {"dropped cells are no lead-in", 40, {3}, {1, 9}, {0, 2, 3, 4, 5, 6, 7, 8, 10, 11}},
        {"tail cut short by the end", 30, {27}, {}, range(19, 30)},
        {"pause of 50 cells stays whole", 80, {10, 61}, {}, range(2, 70)},
        {"pause of 51 cells keeps its first 16",
         80,
         {10, 62},
         {},
         join(join(range(2, 11), range(11, 27)), range(62, 71))},
        {"dropped cells inside a pause are left out",
         40,
         {10, 20},
         {12, 13},
         join({2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, range(14, 29))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = numberedCells(c.cells);
        // Comparing lists of cell numbers also catches cells that come out twice or in the wrong
        // order, which a comparison of lengths would miss.
        EXPECT_EQ(cellsOf(cut(x, maskOf(c.cells, c.keep), maskOf(c.cells, c.dropped))), c.expected);
    }
    EXPECT_TRUE(cut({}, {}, {}).empty());
}

// The 100 extra samples carry the value 99, so taking them would show both in the length, 3 * 320
// = 960, and as a cell numbered 99.
TEST(Cut, SamplesAfterTheLastWholeCellAreNeverSelected) {
    std::vector<float> x = numberedCells(3);
    x.resize(x.size() + 100, 99.0f);
    const auto out = cut(x, {true, true, true}, {false, false, false});
    EXPECT_EQ(out.size(), 960u);
    EXPECT_EQ(cellsOf(out), (std::vector<int>{0, 1, 2}));
}

// Loud, steady sound in every cell: the energy gate marks all 200 cells active, so the classifier alone decides.
TEST(SelectSpeech, DropsLoudCellsTheClassifierCallsOtherThanSpeech) {
    const Classification speech{"speech", 0.9};
    const Classification music{"music", 0.9};
    // Cells from the end of the music on have no window and so count as speech. The number of
    // windows changes only how long the music is heard, not which cells are dropped.
    const auto musicOver = [&](int first, int end, int windows) {
        std::vector<ClassificationResult> r = {cellWindow(0, first, {speech})};
        for (int i = 0; i < windows; ++i) r.push_back(cellWindow(first, end, {music}));
        return r;
    };
    struct Case {
        const char* name;
        std::optional<std::vector<ClassificationResult>> windows;
        size_t keptCells;
        std::optional<double> droppedSeconds;
        std::vector<std::string> kinds;
    };
    // Cells called music are left out even when the total is too short for a note: 49 cells make
    // 0.98 s, and 151 of the 200 remain. Four windows make 1 s of music and name it; three make
    // 0.75 s and do not.
    const std::vector<Case> cases = {
        {"classifier failed: the gate alone selects", std::nullopt, 200, std::nullopt, {}},
        {"speech nowhere: nothing dropped",
         std::vector<ClassificationResult>{cellWindow(0, 200, {music})},
         200,
         std::nullopt,
         {}},
        {"0.98 s dropped: no note", musicOver(100, 149, 4), 151, std::nullopt, {}},
        {"1.0 s dropped: a note naming music", musicOver(100, 150, 4), 150, 1.0, {"music"}},
        {"1.0 s dropped, music heard for 0.75 s: nothing named", musicOver(100, 150, 3), 150, 1.0, {}},
        {"3 s dropped: a long pause shrinks to what is not dropped", musicOver(50, 200, 4), 50, 3.0, {"music"}},
    };
    // With one level throughout, background and loud level are both 0.1. The ceiling holds the
    // threshold at 0.04; 2.5 times the background would be 0.25, and no cell would be active.
    const auto x = cellsAt(std::vector<float>(200, 0.1f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No list means a classifier that fails, which is not the same as one that succeeds with
        // an empty list.
        ScriptedClassifier classifier = c.windows ? ScriptedClassifier(*c.windows) : ScriptedClassifier();
        const auto s = selectSpeech(x, classifier);
        EXPECT_EQ(classifier.samplesSeen, x.size()) << "the classifier hears the whole recording";
        EXPECT_EQ(s.activeFraction, 1.0) << "taken before any cell is dropped";
        EXPECT_EQ(s.samples.size(), c.keptCells * kCellSamples);
        EXPECT_EQ(s.droppedSeconds, c.droppedSeconds);
        EXPECT_EQ(s.kinds, c.kinds);
    }
}

TEST(SelectSpeech, QuietCellsInsideMusicAreNotCountedAsDropped) {
    // 100 loud cells, then 100 cells of music of which every other one is near silence.
    std::vector<float> levels(100, 0.1f);
    // Even offsets are quiet. They are a quarter of all 200 cells, so the 20th percentile is the
    // quiet level, and the threshold is its floor, 0.04 * 0.1 = 0.004, between the two levels.
    for (int i = 0; i < 100; ++i) levels.push_back(i % 2 ? 0.1f : 0.0001f);
    std::vector<ClassificationResult> windows = {cellWindow(0, 100, {{"speech", 1}})};
    for (int i = 0; i < 4; ++i) windows.push_back(cellWindow(100, 200, {{"music", 1}}));
    ScriptedClassifier classifier(windows);
    const auto s = selectSpeech(cellsAt(levels), classifier);
    // The 100 speech cells and the 50 loud music cells pass the gate; the quiet ones do not.
    EXPECT_EQ(s.activeFraction, 150.0 / 200.0);
    // A cell counts as dropped only if the gate had marked it active. The quiet music cells
    // therefore stay available to the margins, unlike the loud ones between them.
    EXPECT_EQ(s.droppedSeconds, 1.0);  // 50 loud music cells, not 100
    // The quiet music cells are a pause after the last kept cell: the tail margin takes the 4 quiet ones among its 8.
    EXPECT_EQ(s.samples.size(), 104 * kCellSamples);
}

}  // namespace
}  // namespace vantorelle::VoiceAudio
