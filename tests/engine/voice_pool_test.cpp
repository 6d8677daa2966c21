/*
 * Checks the storage of voice pools: rows of 1024 features kept as half-precision floats in a
 * blob, with a JSON sidecar that gives their number. The tests follow the data from floatToHalf
 * through VoicePoolWriter to VoicePool::load, and then the lookup of a voice's two files by
 * poolFiles. A writer opens its blob on construction, takes rows through append, and ends with
 * finish, which keeps the pair, or discard, which removes an unfinished one. The fixture points
 * the data and resource variables into a temporary directory, so lookups and writes stay inside
 * it.
 */
#include "engine/voice_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "tests/support/archive_writer.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    const auto bytes = testing::readFile(p);
    return {bytes.begin(), bytes.end()};
}

void writeText(const fs::path& p, const std::string& text) {
    testing::writeFile(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A full row of one repeated value, which takes 1024 · 2 = 2048 bytes in the blob and makes the
// bytes at any row's start easy to predict.
std::vector<float> rowOf(float value) {
    return std::vector<float>(1024, value);
}

TEST(HalfPrecision, BitPatternsAndTiesToEven) {
    struct Case {
        float value;
        uint16_t bits;
        const char* what;
    };
    // A half keeps 10 fraction bits, so values just above 1 are 2^-10 apart. 1 + 2^-11 lies midway
    // between 0x3c00 and 0x3c01 and goes to the even 0x3c00; 1 + 3 · 2^-11 lies midway between
    // 0x3c01 and 0x3c02 and goes to 0x3c02. Below 2^-14 the step is a fixed 2^-24, which is the
    // unit named in the subnormal cases.
    const Case cases[] = {
        {0.0f, 0x0000, "zero"},
        {-0.0f, 0x8000, "negative zero"},
        {1.0f, 0x3c00, "one"},
        {-2.0f, 0xc000, "minus two"},
        {0.1f, 0x2e66, "0.1 rounds down"},
        {65504.0f, 0x7bff, "largest finite"},
        {65519.99f, 0x7bff, "just below the tie with infinity"},
        {65520.0f, 0x7c00, "tie between 65504 (odd) and 2^16 (even): infinity"},
        {1e10f, 0x7c00, "overflow"},
        {std::numeric_limits<float>::infinity(), 0x7c00, "infinity"},
        {-std::numeric_limits<float>::infinity(), 0xfc00, "minus infinity"},
        {std::ldexp(1.0f, -14), 0x0400, "smallest normal"},
        {std::ldexp(1.0f, -24), 0x0001, "smallest subnormal"},
        {std::ldexp(1.0f, -25), 0x0000, "half the smallest subnormal: tie to even zero"},
        {std::ldexp(1.5f, -25), 0x0001, "above the tie"},
        {std::ldexp(3.0f, -25), 0x0002, "1.5 units: tie to even 2"},
        {std::ldexp(5.0f, -25), 0x0002, "2.5 units: tie to even 2"},
        {std::ldexp(1023.5f, -24), 0x0400, "largest subnormal rounds up into the normals"},
        {1.0f + std::ldexp(1.0f, -11), 0x3c00, "tie above one: to even 1.0"},
        {1.0f + std::ldexp(3.0f, -11), 0x3c02, "tie above 1 + 2^-10: to even 1 + 2^-9"},
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01, "just above the tie"},
        {2047.5f, 0x6800, "tie at the top of a binade carries into the exponent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares bit patterns, because as floats 0 and -0 would be equal and the sign could be
        // lost unnoticed.
        EXPECT_EQ(floatToHalf(c.value), c.bits);
    }
    // A NaN is unequal even to itself, so only its being a NaN is checked here, not its payload.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
    // A signalling NaN whose payload sits only in the low bits must not turn into infinity.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::bit_cast<float>(0x7f800001u)))));
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfToFloat(0x7bff), 65504.0f);
    EXPECT_EQ(halfToFloat(0xfc00), -std::numeric_limits<float>::infinity());
}

// The processor's own conversion instructions are an independent reference for every kind of input.
TEST(HalfPrecision, AgreesWithTheProcessorsConversion) {
#if defined(__F16C__)
    // The odd stride takes about a million samples across all float patterns and keeps changing
    // their low bits. The counter is 64 bits wide because a 32-bit one could never exceed
    // 0xffffffff, and the loop would not end.
    for (uint64_t x = 0; x <= 0xffffffffu; x += 4093) {
        const float f = std::bit_cast<float>(static_cast<uint32_t>(x));
        ASSERT_EQ(floatToHalf(f), _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) << std::hex << x;
    }
    // Every half value, and the exact ties between neighbours, round trip as the hardware does.
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        const float wide = halfToFloat(static_cast<uint16_t>(h));
        const float hw = _cvtsh_ss(static_cast<unsigned short>(h));
        // Comparing as integers lets NaNs match and tells the two zeros apart.
        ASSERT_EQ(std::bit_cast<uint32_t>(wide), std::bit_cast<uint32_t>(hw)) << std::hex << h;
        // The way back is checked for finite values only: converting a signalling NaN makes it
        // quiet, so its original pattern need not return.
        if (std::isfinite(wide)) {
            ASSERT_EQ(floatToHalf(wide), static_cast<uint16_t>(h)) << std::hex << h;
        }
        // A float has 13 more fraction bits than a half, so one half step is 0x2000 in the float's
        // bits and 0x1000 is the middle. From 0x3c00 this gives 0x3f801000, which is 1 + 2^-11.
        // For subnormal halves the result is not a tie, but the two conversions must still agree
        // on it.
        const float tie = std::bit_cast<float>(std::bit_cast<uint32_t>(wide) + 0x1000u);
        ASSERT_EQ(floatToHalf(tie), _cvtss_sh(tie, _MM_FROUND_TO_NEAREST_INT)) << std::hex << h;
    }
#else
    // Reported as skipped, so a build without the instructions does not look as if the comparison
    // had passed.
    GTEST_SKIP() << "built without F16C";
#endif
}

class VoicePoolFiles : public ::testing::Test {
protected:
    // Member order matters: the directory must exist before the variables name it, and both
    // variables are set before voices is computed from them. Destruction runs backwards, so the
    // environment is restored before the directory goes.
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    // Two resource roots separated by a colon; the lookup test places pools in each of them.
    ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "bundle").string() + ":" + (dir / "plugin").string()};
    fs::path voices = voicesDirectoryURL();

    void SetUp() override {
        fs::create_directories(dir / "bundle");
        fs::create_directories(dir / "plugin");
    }
};

TEST_F(VoicePoolFiles, WriterStreamsHalfRowsAndACompactSidecar) {
    VoicePoolWriter w("anna", voices);
    EXPECT_EQ(fs::file_size(voices / "anna_pool.bin"), 0u);
    w.append({});
    EXPECT_EQ(fs::file_size(voices / "anna_pool.bin"), 0u);
    w.append({rowOf(0.5f), rowOf(-1.0f)});
    // Two rows of 2048 bytes. The size is right before finish is called, so append hands the rows
    // to the file instead of holding them in memory.
    EXPECT_EQ(fs::file_size(voices / "anna_pool.bin"), 4096u);
    EXPECT_EQ(w.rows(), 2);

    // The first row of this call is valid and the second is too short. The call is refused as a
    // whole: neither the file size nor the row count moves, and the writer accepts the next append
    // as usual.
    const auto err = stageErrorOf([&] { w.append({rowOf(1.0f), std::vector<float>(1000, 1.0f)}); });
    EXPECT_EQ(err, MLStageError::badArtifact("feature row of 1000, expected 1024"));
    EXPECT_EQ(fs::file_size(voices / "anna_pool.bin"), 4096u);
    EXPECT_EQ(w.rows(), 2);
    w.append({rowOf(65520.0f)});
    EXPECT_EQ(w.rows(), 3);

    const PoolFiles files = w.finish();
    EXPECT_EQ(files, (PoolFiles{voices / "anna_pool.bin", voices / "anna_pool.json"}));
    const std::string sidecar = readText(files.json);
    EXPECT_EQ(sidecar.find_first_of(" \n"), std::string::npos) << sidecar;
    // Comparing parsed JSON leaves the order of the keys open; the check before it pins only the
    // absence of spaces and line breaks.
    EXPECT_EQ(nlohmann::json::parse(sidecar), (nlohmann::json{{"rows", 3}, {"dim", 1024}, {"voice", "anna"}}));
    const auto blob = testing::readFile(files.bin);
    ASSERT_EQ(blob.size(), 3u * 2048);
    // Little-endian binary16: 0.5 is 0x3800, -1 is 0xbc00, 65520 rounds to infinity 0x7c00.
    EXPECT_EQ(blob[0], 0x00);
    EXPECT_EQ(blob[1], 0x38);
    // Row 1 starts at byte 2048 and row 2 at 4096. The low byte comes first, so the telling high
    // bytes are at 2049 and 4097.
    EXPECT_EQ(blob[2048], 0x00);
    EXPECT_EQ(blob[2049], 0xbc);
    EXPECT_EQ(blob[4097], 0x7c);

    w.discard();  // finished: both files stay
    EXPECT_TRUE(fs::exists(files.bin));
    EXPECT_TRUE(fs::exists(files.json));
}

TEST_F(VoicePoolFiles, WriterReplacesOldFilesAndDiscardRemovesAnUnfinishedPool) {
    writeText(voices / "anna_pool.bin", "old blob");
    writeText(voices / "anna_pool.json", "{}");
    VoicePoolWriter w("anna", voices);
    // Construction alone empties the old blob and removes the old sidecar, so a half-written blob
    // never sits beside a sidecar describing the previous pool.
    EXPECT_EQ(fs::file_size(voices / "anna_pool.bin"), 0u);
    EXPECT_FALSE(fs::exists(voices / "anna_pool.json"));
    w.append({rowOf(1.0f)});
    w.discard();
    EXPECT_FALSE(fs::exists(voices / "anna_pool.bin"));
    EXPECT_FALSE(fs::exists(voices / "anna_pool.json"));
    w.discard();  // twice is harmless
}

// The text names the blob by its last path component. Fault: an unsafe identifier was named whole ("couldn't create
// a/b_pool.bin").
TEST_F(VoicePoolFiles, WriterThatCannotCreateItsBlobNamesIt) {
    struct Case {
        std::string voice;
        fs::path folder;
        std::string text;
    };
    // The first case names a folder that does not exist, which the writer does not create. The
    // other two are refused for their identifiers; in "../x" the part after the last slash gives
    // x_pool.bin.
    for (const Case& c :
         {Case{"anna", dir / "no" / "such" / "folder", "couldn't create anna_pool.bin"},
          Case{"a/b", voices, "couldn't create b_pool.bin"}, Case{"../x", voices, "couldn't create x_pool.bin"}}) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(stageErrorOf([&] { VoicePoolWriter w(c.voice, c.folder); }), MLStageError::badArtifact(c.text));
    }
}

// Fault mended: a failed close in finish() used to leave the descriptor to be closed again by discard(). By then
// the number may belong to another file of the process. The test closes the writer's descriptor behind its back (so
// finish's close fails), lets another file take the number, and checks that discard leaves that file open.
TEST_F(VoicePoolFiles, DiscardAfterAFailedCloseDoesNotCloseADescriptorTwice) {
    VoicePoolWriter w("anna", voices);
    w.append({rowOf(1.0f)});
    int writerFd = -1;
    // On Linux each entry here is a symbolic link from a descriptor number to its open file. An
    // entry that cannot be read yields an empty path through ec instead of throwing, and so simply
    // does not match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == voices / "anna_pool.bin")
            writerFd = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(writerFd, 0);
    ASSERT_EQ(::close(writerFd), 0);

    // Closing a number that is no longer open fails, and finish passes that on. The writer stays
    // unfinished, which is why discard below still removes the blob.
    EXPECT_THROW(w.finish(), fs::filesystem_error);
    EXPECT_FALSE(w.finished());
    // POSIX gives the lowest free number to a new descriptor, so this file takes the one just
    // closed. Opening anything else in between would break the setup, which the assertion below
    // would catch.
    const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(other, writerFd) << "the lowest free number is reused";

    w.discard();
    // F_GETFD changes nothing and returns -1 for a number that is not open, so it serves as a test
    // of whether the file survived.
    EXPECT_NE(::fcntl(other, F_GETFD), -1) << "discard closed a descriptor it no longer owned";
    EXPECT_FALSE(fs::exists(voices / "anna_pool.bin"));
    ::close(other);
}

TEST_F(VoicePoolFiles, RoundTripIsTheHalfPrecisionValue) {
    std::vector<float> a(1024), b(1024, 0.0f);
    // Gives values from -0.3 to 0.723, with both signs and many that a half cannot hold exactly.
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.001f * static_cast<float>(i) - 0.3f;
    VoicePoolWriter w("anna", voices);
    w.append({a, b});
    const PoolFiles files = w.finish();

    const VoicePool pool = VoicePool::load(files.bin, files.json);
    ASSERT_EQ(pool.rows, 2);
    ASSERT_EQ(pool.features.size(), 2048u);
    float sum = 0.0f;
    for (size_t i = 0; i < 1024; ++i) {
        // Exact equality is right here: every half value fits in a float, so all rounding happens
        // when writing and none when loading.
        const float expected = halfToFloat(floatToHalf(a[i]));
        ASSERT_EQ(pool.features[i], expected) << i;
        // Rounding to nearest is off by at most half a step: a factor of 2^-11 for normal halves,
        // and 2^-25, half of the smallest subnormal, near zero.
        ASSERT_NEAR(pool.features[i], a[i], std::fabs(a[i]) * 0x1p-11f + 0x1p-25f) << i;
        sum += expected * expected;
    }
    // The norm belongs to the rounded values that were stored, not to the original row.
    // EXPECT_FLOAT_EQ leaves room for the sum being added up in another order.
    EXPECT_FLOAT_EQ(pool.rowNorms[0], std::sqrt(sum));
    EXPECT_EQ(pool.rowNorms[1], 1e-8f) << "a row of zeros keeps a norm the scores can divide by";
}

TEST_F(VoicePoolFiles, SealedPoolsOpenLikePlainOnes) {
    VoicePoolWriter w("anna", voices);
    w.append({rowOf(0.25f)});
    const PoolFiles plain = w.finish();
    const auto blob = testing::readFile(plain.bin), sidecar = testing::readFile(plain.json);
    // One key serves the whole test, because every sealBytes and load below must use the same one.
    testing::ScopedTestKey key;
    struct Case {
        const char* what;
        bool sealBlob, sealSidecar;
    };
    for (const auto c :
         {Case{"both sealed", true, true}, Case{"blob sealed", true, false}, Case{"sidecar sealed", false, true}}) {
        SCOPED_TRACE(c.what);
        testing::writeFile(dir / "s.bin", c.sealBlob ? testing::sealBytes(blob) : blob);
        testing::writeFile(dir / "s.json", c.sealSidecar ? testing::sealBytes(sidecar) : sidecar);
        const VoicePool pool = VoicePool::load(dir / "s.bin", dir / "s.json");
        ASSERT_EQ(pool.rows, 1);
        EXPECT_EQ(pool.features, rowOf(0.25f));
    }
    // A damaged sealed pool fails with the unsealing error.
    auto damaged = testing::sealBytes(blob);
    // Flips a single bit of the blob. The sidecar is still the intact sealed one from the last
    // case, so the failure can only come from the blob.
    damaged[40] ^= 1;
    testing::writeFile(dir / "s.bin", damaged);
    EXPECT_THROW(VoicePool::load(dir / "s.bin", dir / "s.json"), CipherError);
}

TEST_F(VoicePoolFiles, LoaderRejectsBadSidecarsAndShortBlobs) {
    struct Case {
        const char* sidecar;
        size_t blobBytes;
        std::optional<MLStageError> error;  // nothing: loads; a JSON error is checked separately
        int64_t rows;
    };
    const auto small = MLStageError::badArtifact("pool blob too small");
    // Three rows need 3 · 2048 = 6144 bytes: 6143 is too short, while a spare byte at 6145 is
    // tolerated, as are unknown keys. No rows with an empty blob is a valid pool. With 2^63 - 1
    // rows the size would wrap to -2048 in signed 64 bits, and 2^64 - 1 read as signed is -1, so
    // both must be refused before such arithmetic is relied on.
    const Case cases[] = {
        {R"({"rows":3,"dim":512})", 6144, MLStageError::badArtifact("pool dim 512"), 0},
        {R"({"rows":3,"dim":1024})", 6143, small, 0},
        {R"({"rows":3,"dim":1024,"voice":"x","extra":[1]})", 6145, std::nullopt, 3},
        {R"({"rows":0,"dim":1024})", 0, std::nullopt, 0},
        // Fault mended: a negative count, or one whose byte size overflows 64 bits, must not slip past the length
        // check as a small or wrapped number.
        {R"({"rows":-1,"dim":1024})", 6144, small, 0},
        {R"({"rows":4503599627370496,"dim":1024})", 6144, small, 0},  // 2^52 rows: 2^63 bytes
        {R"({"rows":9223372036854775807,"dim":1024})", 6144, small, 0},
        {R"({"rows":18446744073709551615,"dim":1024})", 6144, small, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sidecar);
        writeText(dir / "p.json", c.sidecar);
        testing::writeFile(dir / "p.bin", std::vector<uint8_t>(c.blobBytes, 0));
        if (c.error) {
            EXPECT_EQ(stageErrorOf([&] { VoicePool::load(dir / "p.bin", dir / "p.json"); }), *c.error);
        } else {
            const VoicePool pool = VoicePool::load(dir / "p.bin", dir / "p.json");
            EXPECT_EQ(pool.rows, c.rows);
            EXPECT_EQ(pool.features.size(), static_cast<size_t>(c.rows) * 1024);
        }
    }
    // p.bin still has the 6144 bytes of the last case above, enough for three rows, so the sidecar
    // alone is what fails.
    for (const char* bad :
         {"not json", R"({"dim":1024})", R"({"rows":3})", R"({"rows":"3","dim":1024})", R"({"rows":2.5,"dim":1024})"}) {
        SCOPED_TRACE(bad);
        writeText(dir / "p.json", bad);
        EXPECT_THROW(VoicePool::load(dir / "p.bin", dir / "p.json"), nlohmann::json::exception);
    }
    EXPECT_THROW(VoicePool::load(dir / "p.bin", dir / "absent.json"), fs::filesystem_error);
}

TEST_F(VoicePoolFiles, LookupPrefersTheBundleAndNeedsBothFiles) {
    // The content "x" is neither a blob nor JSON: lookup goes by which files exist and does not
    // parse them.
    const auto touch = [&](const fs::path& p) { writeText(p, "x"); };
    touch(dir / "bundle" / "preset_pool.bin");
    touch(dir / "bundle" / "preset_pool.json");
    touch(voices / "preset_pool.bin");
    touch(voices / "preset_pool.json");
    touch(dir / "plugin" / "split_pool.bin");  // the blob in a bundle, the sidecar in none
    touch(voices / "split_pool.bin");
    touch(voices / "split_pool.json");
    touch(voices / "user_pool.bin");
    touch(voices / "user_pool.json");
    touch(voices / "half_pool.bin");
    touch(dir / "plugin" / "plug_pool.bin");
    touch(dir / "plugin" / "plug_pool.json");

    struct Case {
        const char* voice;
        std::optional<PoolFiles> expected;
    };
    // "preset" exists in both places and the bundle wins. "split" has only its blob in the plugin
    // root, so both files come from the voices folder, never one from each. "half" has no sidecar
    // anywhere and is not found.
    const Case cases[] = {
        {"preset", PoolFiles{dir / "bundle" / "preset_pool.bin", dir / "bundle" / "preset_pool.json"}},
        {"plug", PoolFiles{dir / "plugin" / "plug_pool.bin", dir / "plugin" / "plug_pool.json"}},
        {"split", PoolFiles{voices / "split_pool.bin", voices / "split_pool.json"}},
        {"user", PoolFiles{voices / "user_pool.bin", voices / "user_pool.json"}},
        {"half", std::nullopt},
        {"absent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(poolFiles(c.voice), c.expected);
    }
}

// Fault mended: the identifier is joined into file names, so one holding a separator, NUL or ".." could reach
// files outside the voices folder. Such an identifier finds no files, even where they exist, and writes none.
TEST_F(VoicePoolFiles, IdentifiersThatWouldLeaveTheFolderFindAndWriteNothing) {
    writeText(dir / "data" / "Vantorelle" / "x_pool.bin", "x");
    writeText(dir / "data" / "Vantorelle" / "x_pool.json", "x");
    // This pair is the target of the absolute identifier below: joining an absolute path to a
    // folder with operator/ drops the folder, so the name would lead straight here.
    writeText(dir / "x_pool.bin", "x");
    writeText(dir / "x_pool.json", "x");
    writeText(voices / "ok_pool.bin", "x");
    writeText(voices / "ok_pool.json", "x");
    // The length is given because a plain C string would end at the NUL and become "ok", a voice
    // that does exist. System file calls stop at the NUL as well, so such a name could otherwise
    // find that voice's files.
    const std::string nul("ok\0x", 4);
    for (const std::string& voice : {std::string("../x"), std::string("../../x"), std::string("a/../../x"),
                                     (dir / "x").string(), nul, std::string(".."), std::string("a..b")}) {
        SCOPED_TRACE(voice);
        EXPECT_FALSE(isSafeVoiceIdentifier(voice));
        EXPECT_EQ(poolFiles(voice), std::nullopt);
        // A writer that got as far as opening its blob would empty an existing one, so the refusal
        // must come before any file is touched; the checks after the loop confirm it.
        EXPECT_THROW(VoicePoolWriter(voice, voices), MLStageError);
    }
    // Nothing was removed or created anywhere.
    EXPECT_TRUE(fs::exists(dir / "data" / "Vantorelle" / "x_pool.bin"));
    EXPECT_TRUE(fs::exists(dir / "x_pool.json"));
    // Only the "ok" pair may be in the folder: a higher count would mean that a refused writer
    // left something behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(voices), fs::directory_iterator()), 2);
    EXPECT_TRUE(isSafeVoiceIdentifier("ok"));
    EXPECT_TRUE(poolFiles("ok"));
    // A single dot is allowed; it is two in a row that are refused, even without a separator, as
    // in "a..b".
    EXPECT_TRUE(isSafeVoiceIdentifier("a.b"));
}

}  // namespace
}  // namespace vantorelle
