#include "engine/knn_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "tests/support/archive_writer.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Row i of the pool is a one-hot vector at dimension i, so a frame's score against row i is frame[i] / |frame|:
// the frame's values set the ranking directly.
Frame oneHot(size_t i, float value = 1.0f) {
    Frame f(kFrameDim, 0.0f);
    f[i] = value;
    return f;
}

Frame frameOf(std::initializer_list<float> head) {
    Frame f(kFrameDim, 0.0f);
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// The mean of one-hot rows at these dimensions.
Frame meanOf(std::initializer_list<size_t> dims) {
    Frame f(kFrameDim, 0.0f);
    for (size_t d : dims) f[d] = 1.0f / static_cast<float>(dims.size());
    return f;
}

class KNNMatching : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "bundle").string()};
    fs::path voices = voicesDirectoryURL();

    void writePool(const std::string& voice, const Frames& rows) {
        VoicePoolWriter w(voice, voices);
        w.append(rows);
        w.finish();
    }

    Frames sixOneHotRows() {
        Frames rows;
        for (size_t i = 0; i < 6; ++i) rows.push_back(oneHot(i));
        return rows;
    }
};

TEST_F(KNNMatching, FramesPassUnchangedUntilAPoolIsLoaded) {
    KNNMatcher m;
    const Frames frames{frameOf({1, 2}), frameOf({3})};
    EXPECT_EQ(m.match(frames, 4), frames);
    EXPECT_TRUE(m.match({}, 4).empty());
}

TEST_F(KNNMatching, MissingOrHalfPresentPoolsFailToLoad) {
    KNNMatcher m;
    testing::writeFile(voices / "half_pool.bin", std::vector<uint8_t>(2048, 0));
    for (const char* voice : {"absent", "half"}) {
        SCOPED_TRACE(voice);
        try {
            m.load(voice);
            ADD_FAILURE() << "loaded";
        } catch (const MLStageError& e) {
            EXPECT_EQ(e, MLStageError::artifactMissing(std::string("pool for voice ") + voice));
        }
    }
    EXPECT_FALSE(m.loadedVoice());
}

TEST_F(KNNMatching, ReloadingTheLoadedVoiceReadsNothingAndAFailedLoadKeepsThePool) {
    writePool("anna", {oneHot(0), oneHot(1)});
    KNNMatcher m;
    m.load("anna");
    ASSERT_EQ(m.pool()->rows, 2);
    writePool("anna", {oneHot(0)});  // changed on disk
    m.load("anna");
    EXPECT_EQ(m.pool()->rows, 2);

    testing::writeFile(voices / "bad_pool.bin", std::vector<uint8_t>(10, 0));
    writePool("bad", {});
    testing::writeFile(voices / "bad_pool.json", std::vector<uint8_t>{'{', '}'});
    EXPECT_ANY_THROW(m.load("bad"));
    EXPECT_EQ(m.loadedVoice(), "anna");
    EXPECT_EQ(m.pool()->rows, 2);
    EXPECT_EQ(m.match({frameOf({1})}, 1), Frames{oneHot(0)});
}

TEST_F(KNNMatching, TopKMeanTable) {
    writePool("six", sixOneHotRows());
    KNNMatcher m;
    m.load("six");
    struct Case {
        const char* what;
        Frame frame;
        int64_t k;
        Frame expected;
    };
    const Frame nanFrame = frameOf({std::numeric_limits<float>::quiet_NaN(), 1});
    const Case cases[] = {
        {"best four", frameOf({5, 4, 3, 2, 1, 0.5f}), 4, meanOf({0, 1, 2, 3})},
        {"nearest one", frameOf({1, 2, 3, 9, 1, 1}), 1, oneHot(3)},
        {"tie for the 4th place keeps the lower row", frameOf({5, 4, 3, 2, 2, 1}), 4, meanOf({0, 1, 2, 3})},
        {"tie, reversed order", frameOf({1, 2, 2, 3, 4, 5}), 4, meanOf({5, 4, 3, 1})},
        {"scale does not matter", frameOf({50, 40, 30, 20, 10, 5}), 2, meanOf({0, 1})},
        {"k beyond the pool averages every row", frameOf({1}), 100, meanOf({0, 1, 2, 3, 4, 5})},
        {"k = INT64_MAX allocates nothing absurd", frameOf({1}), std::numeric_limits<int64_t>::max(),
         meanOf({0, 1, 2, 3, 4, 5})},
        {"k = 0 leaves the frame", frameOf({5, 4}), 0, frameOf({5, 4})},
        // Fault mended: a negative k asked for a best list of negative size; it counts as no neighbours.
        {"k = -1 leaves the frame", frameOf({5, 4}), -1, frameOf({5, 4})},
        {"k = INT64_MIN leaves the frame", frameOf({5, 4}), std::numeric_limits<int64_t>::min(), frameOf({5, 4})},
        {"a NaN frame scores nothing and passes", nanFrame, 3, nanFrame},
        {"a zero frame scores 0 everywhere: the first rows win", Frame(kFrameDim, 0.0f), 2, meanOf({0, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Frames out = m.match({c.frame}, c.k);
        ASSERT_EQ(out.size(), 1u);
        if (std::isnan(c.expected[0])) {
            EXPECT_TRUE(std::isnan(out[0][0]));
            EXPECT_EQ(out[0][1], c.expected[1]);
        } else {
            EXPECT_EQ(out[0], c.expected);
        }
    }
}

TEST_F(KNNMatching, SmallPoolsAndUnusualRows) {
    KNNMatcher m;
    // Fewer rows than k: the mean of all of them.
    writePool("two", {oneHot(0, 2.0f), oneHot(1, 4.0f)});
    m.load("two");
    EXPECT_EQ(m.match({frameOf({1, 1})}, 4), Frames{frameOf({1, 2})});

    // A row of zeros has norm 1e-8, so its score is a finite 0 and it beats a row pointing away from the frame.
    writePool("zero", {oneHot(0, -1.0f), Frame(kFrameDim, 0.0f)});
    m.load("zero");
    EXPECT_EQ(m.match({frameOf({1})}, 1), Frames{Frame(kFrameDim, 0.0f)});

    // A NaN row (a half NaN in the blob) never enters the best list.
    writePool("nan", {oneHot(0), oneHot(1)});
    {
        auto blob = testing::readFile(voices / "nan_pool.bin");
        blob[0] = 0x00;
        blob[1] = 0x7e;
        testing::writeFile(voices / "nan_pool.bin", blob);
    }
    m.load("nan");
    EXPECT_EQ(m.match({frameOf({1, 0.5f})}, 1), Frames{oneHot(1)});

    // An empty pool leaves every frame.
    writePool("empty", {});
    m.load("empty");
    EXPECT_EQ(m.match({frameOf({1})}, 4), Frames{frameOf({1})});
}

// Fault mended: a frame of another length than 1024 was read as if it had 1024 values. It passes unchanged now, and
// the frames around it are still matched.
TEST_F(KNNMatching, FramesOfAnotherLengthPassUnchanged) {
    writePool("six", sixOneHotRows());
    KNNMatcher m;
    m.load("six");
    const Frames frames{frameOf({0, 9}), Frame(10, 3.0f), Frame{}, Frame(1025, 1.0f), frameOf({0, 0, 7})};
    const Frames out = m.match(frames, 1);
    ASSERT_EQ(out.size(), frames.size());
    EXPECT_EQ(out[0], oneHot(1));
    EXPECT_EQ(out[1], frames[1]);
    EXPECT_EQ(out[2], frames[2]);
    EXPECT_EQ(out[3], frames[3]);
    EXPECT_EQ(out[4], oneHot(2));
}

// Scores from the block product against the same ranking computed one dot product at a time in double precision,
// on rows and frames that are not one-hot.
TEST_F(KNNMatching, AgreesWithADirectComputation) {
    testing::WeightGenerator gen(7);
    Frames rows;
    for (int r = 0; r < 40; ++r) rows.push_back(gen.uniform(kFrameDim, 1.0f));
    writePool("rand", rows);
    KNNMatcher m;
    m.load("rand");
    const auto& pool = *m.pool();

    Frames frames;
    for (int j = 0; j < 9; ++j) frames.push_back(gen.uniform(kFrameDim, 1.0f));
    const int64_t k = 4;
    const Frames out = m.match(frames, k);
    for (size_t j = 0; j < frames.size(); ++j) {
        SCOPED_TRACE(j);
        std::vector<std::pair<double, int>> scored;
        for (int r = 0; r < 40; ++r) {
            double dot = 0, nr = 0, nq = 0;
            for (int i = 0; i < kFrameDim; ++i) {
                const double a = pool.features[r * kFrameDim + i], b = frames[j][i];
                dot += a * b;
                nr += a * a;
                nq += b * b;
            }
            scored.push_back({-dot / std::sqrt(nr * nq), r});
        }
        std::sort(scored.begin(), scored.end());
        for (int i = 0; i < kFrameDim; i += 97) {
            double mean = 0;
            for (int t = 0; t < k; ++t) mean += pool.features[scored[t].second * kFrameDim + i];
            ASSERT_NEAR(out[j][i], mean / k, 1e-5) << i;
        }
    }
}

}  // namespace
}  // namespace vantorelle
