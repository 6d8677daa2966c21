/*
 * Checks the GRU adapter by writing weight archives into a temporary folder, building an adapter
 * from them by name, and comparing both the returned frames and the recurrent state of its two
 * layers. The expected values come from all-zero weights, from a closed form of the gates, from
 * stored reference numbers, or from a second adapter built on the same archive. The archive must
 * be on disk, and VANTORELLE_RESOURCES must point at its folder, before an adapter is constructed.
 * State carries over between calls on one adapter, so the order of the adapt and setH calls is
 * part of what is tested.
 */
#include "engine/gru_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ml_stage_error.h"
#include "tests/engine/reference_data.h"
#include "tests/support/archive_writer.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ArchiveWriter;
using testing::WeightGenerator;

// A frame has 1024 values and a layer's state 512. The GRU tensors have 3 * 512 = 1536 rows
// because they stack three blocks: the reset gate in rows 0 to 511, the update gate in 512 to 1023
// and the candidate in 1024 to 1535.
constexpr int64_t H = 512, D = 1024, G = 3 * H;

// An adapter archive with every tensor zero, "gru.weight_hh_l1" given the shape `hh1`.
ArchiveWriter zeroAdapter(std::vector<int64_t> hh1 = {G, H}) {
    ArchiveWriter w;
    w.addZeros("inp.weight", {H, D}).addZeros("inp.bias", {H}).addZeros("out.weight", {D, H}).addZeros("out.bias", {D});
    for (int l = 0; l < 2; ++l) w.addZeros("gru.weight_ih_l" + std::to_string(l), {G, H});
    // Only the last of these takes the caller's shape. With {H, G} it still holds 512 * 1536
    // values, so the dimensions alone tell it from a correct tensor.
    w.addZeros("gru.weight_hh_l0", {G, H}).addZeros("gru.weight_hh_l1", hh1);
    for (const char* kind : {"bias_ih", "bias_hh"})
        for (int l = 0; l < 2; ++l) w.addZeros("gru." + std::string(kind) + "_l" + std::to_string(l), {G});
    return w;
}

class GRUAdapterTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this value is read
    // from dir's path.
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", dir.path().string()};

    GRUAdapter build(const ArchiveWriter& w, const std::string& name = "adapter") {
        w.write(dir / name);
        return GRUAdapter(name);
    }
};

// Uses a fresh generator per call, so a frame depends on its seed and not on how many frames were
// drawn before it.
Frame randomFrame(uint64_t seed) {
    return WeightGenerator(seed).uniform(D, 1.0f);
}

TEST_F(GRUAdapterTest, ZeroWeightsPassFramesThroughAndKeepStateAtZero) {
    GRUAdapter a = build(zeroAdapter());
    const Frames in{randomFrame(1), randomFrame(2)};
    // Exact equality holds because the zero output layer adds exactly 0 to each value.
    EXPECT_EQ(a.adapt(in), in);
    // Both gates sit at σ(0) = 0.5 here, but the candidate is tanh(0) = 0, so the state only ever
    // mixes zeros.
    EXPECT_EQ(a.h()[0], std::vector<float>(H, 0.0f));
    EXPECT_EQ(a.h()[1], std::vector<float>(H, 0.0f));
    EXPECT_TRUE(a.adapt({}).empty());
}

// With zero matrices the gates are set by the biases alone: r = σ(ρ), z = σ(ζ), n = tanh(r·ν_h + ν_i), and after k
// steps from zero each layer holds n·(1 − z^k). The output layer copies layer 1's state onto the frame.
TEST_F(GRUAdapterTest, StateFollowsTheClosedFormOfTheGates) {
    struct Case {
        float rho, zeta, nuIn, nuHidden;
    };
    // The last two cases drive the reset gate to its ends. With rho -40, r is about 4e-18, so the
    // hidden bias 2.0 drops out and n = tanh(0.2), about 0.197. With rho 40, r is 1 and n =
    // tanh(0.9 + 0.2), about 0.80.
    for (const Case c :
         {Case{0, 0, 0.7f, 0}, Case{0, 1.5f, -0.4f, 0}, Case{-40, 0.3f, 0.2f, 2.0f}, Case{40, -0.5f, 0.2f, 0.9f}}) {
        SCOPED_TRACE(::testing::Message()
                     << "rho " << c.rho << " zeta " << c.zeta << " nu " << c.nuIn << "/" << c.nuHidden);
        std::vector<float> bIH(G, 0.0f), bHH(G, 0.0f), outW(D * H, 0.0f);
        for (int64_t i = 0; i < H; ++i) {
            bIH[i] = c.rho;
            bIH[H + i] = c.zeta;
            bIH[2 * H + i] = c.nuIn;
            bHH[2 * H + i] = c.nuHidden;  // only this side is scaled by the reset gate
            // The matrix is row-major with H columns, so this sets row i, column i: output i
            // receives state i for the first 512 outputs.
            outW[i * H + i] = 1.0f;
        }
        ArchiveWriter w;
        w.addZeros("inp.weight", {H, D}).addZeros("inp.bias", {H}).add("out.weight", {D, H}, outW);
        w.addZeros("out.bias", {D});
        for (const char* kind : {"weight_ih", "weight_hh"})
            for (int l = 0; l < 2; ++l) w.addZeros("gru." + std::string(kind) + "_l" + std::to_string(l), {G, H});
        // Both layers get the same biases, and with zero matrices layer 1 ignores what layer 0
        // passes on. That is why one expected state serves both layers below.
        for (int l = 0; l < 2; ++l) w.add("gru.bias_ih_l" + std::to_string(l), {G}, bIH);
        for (int l = 0; l < 2; ++l) w.add("gru.bias_hh_l" + std::to_string(l), {G}, bHH);
        GRUAdapter a = build(w);

        const double r = 1.0 / (1.0 + std::exp(-double(c.rho)));
        const double z = 1.0 / (1.0 + std::exp(-double(c.zeta)));
        const double n = std::tanh(r * c.nuHidden + c.nuIn);
        const Frame x = randomFrame(3);
        // The same adapter is called once per step, so the state of step k builds on step k - 1.
        for (int k = 1; k <= 3; ++k) {
            const Frame y = a.adapt({x}).at(0);
            // In the first case z = 0.5 and n = tanh(0.7), about 0.604, so the state goes 0.302,
            // 0.453, 0.529.
            const double state = n * (1.0 - std::pow(z, k));
            for (int l = 0; l < 2; ++l) EXPECT_NEAR(a.h()[l][7], state, 1e-6) << "layer " << l << " step " << k;
            EXPECT_NEAR(y[7], x[7] + state, 1e-6);
            EXPECT_EQ(y[H + 7], x[H + 7]);  // rows past 512 of the output layer are zero
        }
    }
}

TEST_F(GRUAdapterTest, MatchesReferenceValues) {
    // One generator feeds all the tensors, so the order of the calls below decides which values
    // each tensor gets. The stored reference fits only this order, these seeds and these ranges.
    WeightGenerator gen(5);
    ArchiveWriter w;
    w.addRandom("inp.weight", {H, D}, gen, 0.05f).addRandom("inp.bias", {H}, gen, 0.1f);
    w.addRandom("out.weight", {D, H}, gen, 0.05f).addRandom("out.bias", {D}, gen, 0.1f);
    for (const char* kind : {"weight_ih", "weight_hh"})
        for (int l = 0; l < 2; ++l)
            w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {G, H}, gen, 0.05f);
    for (const char* kind : {"bias_ih", "bias_hh"})
        for (int l = 0; l < 2; ++l) w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {G}, gen, 0.1f);
    GRUAdapter a = build(w, "freevc_adapter");

    const std::vector<float> input = WeightGenerator(6).uniform(3 * D, 1.0f);
    Frames frames;
    for (int f = 0; f < 3; ++f) frames.emplace_back(input.begin() + f * D, input.begin() + (f + 1) * D);
    const Frames out = a.adapt(frames);

    const auto& ref = testing::referenceData();
    const auto indices = ref["indices"].get<std::vector<int>>();
    const auto want = ref["gru"]["frames"].get<std::vector<std::vector<double>>>();
    ASSERT_EQ(out.size(), want.size());
    for (size_t f = 0; f < out.size(); ++f) {
        SCOPED_TRACE(f);
        for (size_t i = 0; i < indices.size(); ++i) EXPECT_NEAR(out[f][indices[i]], want[f][i], 2e-5);
        double sum = 0;
        for (float v : out[f]) sum += v;
        // The sum covers all 1024 outputs, including those not sampled above. Its tolerance is
        // wider because the rounding errors of all the values add up.
        EXPECT_NEAR(sum, want[f][16], 1e-3);
    }
    // This is layer 1's state after the third frame, so it has to be read before setH clears it
    // below.
    const auto h1 = ref["gru"]["h1"].get<std::vector<double>>();
    for (size_t i = 0; i < h1.size(); ++i) EXPECT_NEAR(a.h()[1][i], h1[i], 2e-6);

    // The state carries across calls: one frame at a time gives the same frames, bit for bit, and clearing the
    // state starts the sequence over.
    a.setH({std::vector<float>(H, 0.0f), std::vector<float>(H, 0.0f)});
    Frames oneByOne;
    for (const Frame& f : frames) oneByOne.push_back(a.adapt({f}).at(0));
    EXPECT_EQ(oneByOne, out);
    a.setH({std::vector<float>(H, 0.0f), std::vector<float>(H, 0.0f)});
    EXPECT_EQ(a.adapt({frames[0]}).at(0), out[0]);
    // Only the second layer is one value short, so checking the first layer's size would not be
    // enough.
    EXPECT_THROW(a.setH({std::vector<float>(H), std::vector<float>(H - 1)}), std::invalid_argument);
}

// Fault: a frame of another width used to be read as 1024 values (past its end) and moved the state. It now
// passes through unchanged and the state stays where it was; frames around it are adapted as usual.
TEST_F(GRUAdapterTest, FrameOfAnotherWidthPassesThroughWithoutAdvancingTheState) {
    // Random weights are needed here: with zero weights the state would never move, and a step
    // taken on the odd frame would go unnoticed.
    WeightGenerator gen(9);
    ArchiveWriter w;
    w.addRandom("inp.weight", {H, D}, gen, 0.05f).addRandom("inp.bias", {H}, gen, 0.1f);
    w.addRandom("out.weight", {D, H}, gen, 0.05f).addRandom("out.bias", {D}, gen, 0.1f);
    for (const char* kind : {"weight_ih", "weight_hh"})
        for (int l = 0; l < 2; ++l)
            w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {G, H}, gen, 0.05f);
    for (const char* kind : {"bias_ih", "bias_hh"})
        for (int l = 0; l < 2; ++l) w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {G}, gen, 0.1f);
    GRUAdapter a = build(w);
    // Loads the archive that build has just written under its default name, which gives the same
    // weights with a separate state.
    GRUAdapter b("adapter");

    const Frame x = randomFrame(10), y = randomFrame(11);
    for (const size_t width : {size_t{0}, size_t{1023}, size_t{1025}}) {
        SCOPED_TRACE(width);
        const Frame odd(width, 0.5f);
        const Frames got = a.adapt({x, odd, y});
        // The second adapter never sees the odd frame. Neither state is reset between widths, so
        // the later widths start from a state that is no longer zero.
        const Frames want = b.adapt({x, y});
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], odd);
        EXPECT_EQ(got[2], want[1]);
        EXPECT_EQ(a.h(), b.h());
    }
}

TEST_F(GRUAdapterTest, ConstructionErrors) {
    struct Case {
        const char* what;
        // Receives a complete zero archive and a path without extension, and leaves on disk the
        // files that the adapter should refuse.
        std::function<void(ArchiveWriter&, const std::filesystem::path&)> make;
        MLStageError error;
    };
    const Case cases[] = {
        {"no json",
         [](ArchiveWriter& w, const auto& base) {
             w.write(base);
             std::filesystem::remove(base.string() + ".json");
         },
         MLStageError::artifactMissing("freevc_adapter.json/bin")},
        {"no bin",
         [](ArchiveWriter& w, const auto& base) {
             w.write(base);
             std::filesystem::remove(base.string() + ".bin");
         },
         MLStageError::artifactMissing("freevc_adapter.json/bin")},
        {"missing tensor",
         [](ArchiveWriter&, const auto& base) {
             // The GRU tensors and out.bias are absent as well, so the expected message relies on
             // out.weight being the first of them to be reported.
             ArchiveWriter w;
             w.addZeros("inp.weight", {H, D}).addZeros("inp.bias", {H});
             w.write(base);
         },
         MLStageError::badArtifact("missing tensor out.weight")},
        {"transposed weight_hh_l1",
         [](ArchiveWriter&, const auto& base) {
             zeroAdapter({H, G}).write(base);
         },
         MLStageError::badArtifact("gru.weight_hh_l1 shape [512, 1536] != [1536, 512]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case keeps the files of one case from satisfying the next. The
        // variable set here replaces the fixture's value for this iteration.
        testing::TempDir own;
        testing::ScopedEnv env("VANTORELLE_RESOURCES", own.path().string());
        ArchiveWriter w = zeroAdapter();
        c.make(w, own / "freevc_adapter");
        try {
            GRUAdapter a("freevc_adapter");
            ADD_FAILURE() << "built";
        } catch (const MLStageError& e) {
            EXPECT_EQ(e, c.error);
        }
    }
}

}  // namespace
}  // namespace vantorelle
