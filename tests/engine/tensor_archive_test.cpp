/*
 * Checks how TensorArchive reads a JSON manifest and its blob of floats, and how its failures are
 * reported. Tests either let ArchiveWriter produce a matching pair or pass hand-written manifest
 * text and raw floats to the fixture's open. The manifest's structure is judged while the archive
 * is constructed; a tensor's presence, shape and bounds are judged when it is asked for. Tests of
 * the second kind therefore construct successfully first and expect the error from floats or
 * shape. JSON exceptions report text that cannot be decoded, while MLStageError reports values
 * that decode but cannot be used.
 */
#include "engine/tensor_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "engine/sealed_file.h"
#include "tests/support/archive_writer.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ArchiveWriter;
using testing::ScopedTestKey;
using testing::TempDir;
using testing::writeFile;

// Writes a manifest text and a blob of floats as they are, so tests can make files the writer never would.
class Archive : public ::testing::Test {
protected:
    // Both files have fixed names, so a second call in the same test overwrites the files behind
    // the archive opened before; finish with one archive before opening the next. Without a blob
    // argument, a.bin is an empty file.
    TensorArchive open(const std::string& manifest, std::span<const float> blob = {}) {
        writeFile(dir_ / "a.json", std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
        writeFile(dir_ / "a.bin", std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size() * 4));
        return TensorArchive(dir_ / "a.json", dir_ / "a.bin");
    }
    // Shape and offset are spliced in as raw JSON text, so a test can pass fractions, negative
    // numbers or values beyond 64 bits that an integer parameter could not carry.
    static std::string oneTensor(const std::string& shape, const std::string& offset) {
        return R"({"tensors":[{"name":"t","shape":)" + shape + R"(,"offset":)" + offset + "}]}";
    }
    // GoogleTest builds a new fixture object for each test, so the fixed file names never meet
    // those of another test.
    TempDir dir_;
};

TEST(MLStageErrorText, BothRenderings) {
    struct Case {
        MLStageError error;
        const char* description;
        int code;
    };
    // The code depends on the kind of error alone, and the localized text carries just that code:
    // the detail, such as the tensor's name, appears in description() and what() only.
    const Case cases[] = {
        {MLStageError::artifactMissing("encoder_weights"), "artifactMissing(\"encoder_weights\")", 0},
        {MLStageError::badArtifact("missing tensor g"), "badArtifact(\"missing tensor g\")", 1},
        {MLStageError::metalUnavailable(), "metalUnavailable", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.localizedDescription(),
                  "The operation couldn\u2019t be completed. (Vantorelle.MLStageError error " + std::to_string(c.code) +
                      ".)");
    }
}

TEST_F(Archive, WrittenArchiveReadsBack) {
    testing::WeightGenerator gen(7);
    ArchiveWriter w;
    // The smaller zero tensor is added before the larger one, so the region they share must also
    // serve a later tensor that needs more room.
    w.addRandom("pos_conv.weight", {3, 2, 5}, gen, 0.5f).addZeros("a.bias", {4}).addZeros("b.bias", {1000});
    w.addConstant("final_ln.gamma", {7}, 1.0f).setMeta({{"q_scale", 0.1}});
    // A fresh generator with the same seed repeats the sequence from its start. This matches
    // because pos_conv.weight is the first tensor to draw from gen, with 3 · 2 · 5 = 30 values; a
    // random tensor added before it would shift them.
    const auto expected = testing::WeightGenerator(7).uniform(30, 0.5f);
    for (const bool sealedManifest : {false, true}) {
        for (const bool sealedBlob : {false, true}) {
            SCOPED_TRACE(std::to_string(sealedManifest) + std::to_string(sealedBlob));
            // The key has to stay in scope for the write and for the reads below, since the same
            // key must seal and open the files.
            ScopedTestKey key;
            w.write(dir_ / "w", {.sealManifest = sealedManifest, .sealBlob = sealedBlob});
            const TensorArchive a(dir_ / "w.json", dir_ / "w.bin");
            EXPECT_EQ(a.shape("pos_conv.weight"), (std::vector<int64_t>{3, 2, 5}));
            EXPECT_EQ(a.floats("pos_conv.weight", {3, 2, 5}), expected);
            EXPECT_EQ(a.floats("b.bias"), std::vector<float>(1000, 0.0f));
            EXPECT_EQ(a.floats("a.bias"), std::vector<float>(4, 0.0f));
            EXPECT_EQ(a.floats("final_ln.gamma"), std::vector<float>(7, 1.0f));
            EXPECT_EQ(a.meta().at("q_scale"), AnyCodableValue(0.1));
        }
    }
    // The two zero tensors share one region, so the blob holds the largest of them once.
    EXPECT_EQ(w.blob().size(), (1000 + 30 + 7) * 4u);
}

// A plain blob is mapped and a tensor's pages are let go once it was read: reading it again (or from a copy of the
// archive) must give the same values, not what a dropped page of memory would hold.
TEST_F(Archive, ATensorReadsTheSameEveryTime) {
    testing::WeightGenerator gen(9);
    ArchiveWriter w;
    // The first tensor has 5 · 4099 = 20495 floats, or 81980 bytes: just over twenty pages of 4
    // KiB and not a whole number of them, so its edges cannot all fall on page boundaries.
    w.addRandom("big", {5, 4099}, gen, 1.0f).addRandom("small", {3}, gen, 1.0f);  // pages of values, then a few
    w.write(dir_ / "w");
    const TensorArchive a(dir_ / "w.json", dir_ / "w.bin");
    const std::vector<float> first = a.floats("big");
    ASSERT_EQ(first, testing::WeightGenerator(9).uniform(5 * 4099, 1.0f));
    EXPECT_EQ(a.floats("big"), first);
    // The copy is made after "big" has been read twice, so it starts from pages that were already
    // let go.
    const TensorArchive copy = a;
    EXPECT_EQ(copy.floats("big"), first);
    EXPECT_EQ(copy.floats("small"), a.floats("small"));
}

TEST_F(Archive, MetaValuesDecodeByKind) {
    struct Case {
        std::string meta;
        std::map<std::string, AnyCodableValue> expected;
    };
    using Obj = AnyCodableValue::Object;
    using Arr = AnyCodableValue::Array;
    // Each text is inserted right after the tensor list and so brings its own comma. An absent
    // key, a null and an empty object all give an empty map; nested arrays and objects keep the
    // kind of each element.
    const Case cases[] = {
        {"", {}},
        {R"(,"meta":null)", {}},
        {R"(,"meta":{})", {}},
        {R"(,"meta":{"q_scale":0.1})", {{"q_scale", 0.1}}},
        {R"(,"meta":{"q_scale":"0.1"})", {{"q_scale", "0.1"}}},
        {R"(,"meta":{"a":true,"b":1,"c":1.5,"d":"1","e":null})",
         {{"a", true}, {"b", 1.0}, {"c", 1.5}, {"d", "1"}, {"e", AnyCodableValue::Null{}}}},
        {R"(,"meta":{"x":[1,"two",[false]],"y":{"z":{}}})",
         {{"x", Arr{1.0, "two", Arr{false}}}, {"y", Obj{{"z", Obj{}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        const TensorArchive a = open(R"({"tensors":[])" + c.meta + "}");
        EXPECT_EQ(a.meta(), c.expected);
    }
    // Asks for the held type directly: a number written as an integer is stored as a double, so
    // callers need to handle one numeric kind only.
    EXPECT_TRUE(open(R"({"tensors":[],"meta":{"b":1}})").meta().at("b").is<double>());
}

TEST_F(Archive, BoundsOfATensorAgainstTheBlob) {
    const std::vector<float> blob = {1, 2, 3, 4};  // 16 bytes
    struct Case {
        std::string shape, offset;
        std::optional<std::vector<float>> values;  // none: out of bounds
    };
    // Offsets count bytes. A shape of [] has one element, so offset 4 reads the second float, 2.
    // Two floats at offset 8 end at 16, exactly the blob's length; at 9 they would end at 17. The
    // overflow cases wrap to harmless-looking numbers if multiplied carelessly: 2^62 · 4 and 2^32
    // · 2^32 are both 2^64, which is 0 in 64 bits. A negative dimension is refused even where a
    // zero makes the product 0.
    const Case cases[] = {
        {"[]", "4", std::vector<float>{2}},
        {"[2,2]", "0", blob},
        {"[2]", "8", std::vector<float>{3, 4}},  // last byte is the blob's last byte
        {"[2]", "9", std::nullopt},              // one byte further
        {"[1]", "14", std::nullopt},
        {"[0]", "16", std::vector<float>{}},  // empty tensor at the very end
        {"[3,0]", "4", std::vector<float>{}},
        {"[0]", "17", std::nullopt},  // offset beyond the blob
        {"[1]", "-4", std::nullopt},
        {"[-1]", "0", std::nullopt},
        {"[2,-2]", "0", std::nullopt},
        {"[0,-1]", "0", std::nullopt},
        {"[4611686018427387904]", "0", std::nullopt},    // 2^62 elements: the byte count overflows
        {"[4294967296,4294967296]", "0", std::nullopt},  // the element count overflows
        {"[1]", "9223372036854775804", std::nullopt},    // offset + size overflows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape + " @ " + c.offset);
        const TensorArchive a = open(oneTensor(c.shape, c.offset), blob);
        if (c.values) {
            EXPECT_EQ(a.floats("t"), *c.values);
        } else {
            // The archive was opened outside this lambda, so the error is shown to come from
            // reading the tensor and not from construction.
            const auto e = stageErrorOf([&] { a.floats("t"); });
            EXPECT_EQ(e, MLStageError::badArtifact("t out of bounds"));
        }
    }
    // Offsets need no alignment: a tensor may start inside another value's bytes.
    float unaligned = 0;
    // The expected value is built from the last two bytes of 1 and the first two of 2. memcpy is
    // needed because reading a float through a misaligned pointer is undefined behaviour.
    std::memcpy(&unaligned, reinterpret_cast<const uint8_t*>(blob.data()) + 2, 4);
    EXPECT_EQ(open(oneTensor("[1]", "2"), blob).floats("t"), std::vector<float>{unaligned});
}

TEST_F(Archive, LookupErrorsNameTheTensorAndLeaveTheArchiveUsable) {
    const std::vector<float> blob(256, 0.25f);
    const TensorArchive a = open(R"({"tensors":[{"name":"g","shape":[1,256],"offset":0},
                                               {"name":"e","shape":[],"offset":0}]})",
                                 blob);
    // Equal element counts are not enough: [1, 256] and [256] both hold 256 values, yet the
    // dimensions must match one by one. The same goes for [] against [1] below.
    EXPECT_EQ(stageErrorOf([&] { a.floats("g", {256}); }), MLStageError::badArtifact("g shape [1, 256] != [256]"));
    EXPECT_EQ(stageErrorOf([&] { a.floats("e", {1}); }), MLStageError::badArtifact("e shape [] != [1]"));
    EXPECT_EQ(stageErrorOf([&] { a.floats("h"); }), MLStageError::badArtifact("missing tensor h"));
    EXPECT_EQ(stageErrorOf([&] { a.shape("h"); }), MLStageError::badArtifact("missing tensor h"));
    // The four failed lookups above used this same archive object. Both tensors start at offset 0,
    // so overlapping regions are accepted too.
    EXPECT_EQ(a.floats("g", {1, 256}), blob);
    EXPECT_EQ(a.floats("e", {}), std::vector<float>{0.25f});
}

TEST_F(Archive, EmptyTensorListOpensAndIgnoresExtraKeys) {
    const TensorArchive empty = open(R"({"tensors":[]})");
    EXPECT_EQ(stageErrorOf([&] { empty.floats("g"); }), MLStageError::badArtifact("missing tensor g"));
    EXPECT_TRUE(empty.meta().empty());

    const TensorArchive extra =
        open(R"({"version":3,"tensors":[{"name":"g","shape":[1],"offset":0,"dtype":"f32"}]})", std::vector<float>{9});
    EXPECT_EQ(extra.floats("g"), std::vector<float>{9});
}

TEST_F(Archive, MalformedManifestsAreDecoderErrors) {
    // Covers broken syntax, missing keys and wrong types; json::exception is the common base class
    // of the library's errors for all of them. A boolean in a shape must not pass as 1, nor a
    // quoted number as a number.
    const char* cases[] = {
        "not json",
        "[]",
        R"({})",
        R"({"tensors":null})",
        R"({"tensors":{}})",
        R"({"tensors":[{"shape":[1],"offset":0}]})",
        R"({"tensors":[{"name":"t","offset":0}]})",
        R"({"tensors":[{"name":"t","shape":[1]}]})",
        R"({"tensors":[{"name":1,"shape":[1],"offset":0}]})",
        R"({"tensors":[{"name":"t","shape":"[1]","offset":0}]})",
        R"({"tensors":[{"name":"t","shape":[true],"offset":0}]})",
        R"({"tensors":[{"name":"t","shape":[1],"offset":"0"}]})",
        R"({"tensors":[],"meta":[]})",
        R"({"tensors":[],"meta":"x"})",
    };
    for (const char* manifest : cases) {
        SCOPED_TRACE(manifest);
        EXPECT_THROW(open(manifest), nlohmann::json::exception);
    }
}

// Manifests a careless decoder would accept by truncating, wrapping or letting the last duplicate win.
TEST_F(Archive, UnsoundManifestsAreBadArtifacts) {
    // 1e300 is parsed as a floating-point number too large for the integer type, so it gets the
    // "not an integer" text, while 2^63 and 2^64 - 1 are parsed as unsigned integers and get the
    // "does not fit" text.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"tensors":[{"name":"g","shape":[1],"offset":0},{"name":"g","shape":[2],"offset":0}]})",
         "duplicate tensor g"},
        {oneTensor("[1.5]", "0"), "t shape is not an integer"},
        {oneTensor("[1]", "0.5"), "t offset is not an integer"},
        {oneTensor("[1]", "1e300"), "t offset is not an integer"},
        {oneTensor("[1]", "9223372036854775808"), "t offset does not fit in 64 bits"},
        {oneTensor("[18446744073709551615]", "0"), "t shape does not fit in 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(stageErrorOf([&] { open(c.first); }), MLStageError::badArtifact(c.second));
    }
    // Fault: "meta" nested 20,000 levels deep (40 KB) overflowed the stack of the recursive decoding.
    const auto nested = [](int levels) {
        // The levels counted are the arrays under "a"; the enclosing meta object is not among
        // them, so 64 brackets still open and 65 do not.
        return R"({"tensors":[],"meta":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    EXPECT_NO_THROW(open(nested(64)));
    for (const int levels : {65, 20000}) {
        SCOPED_TRACE(levels);
        EXPECT_EQ(stageErrorOf([&] { open(nested(levels)); }),
                  MLStageError::badArtifact("meta nested more than 64 levels deep"));
    }
    // An integral number written with a fraction part is still that integer.
    EXPECT_EQ(open(oneTensor("[2.0]", "4e0"), std::vector<float>{1, 2, 3}).floats("t"), (std::vector<float>{2, 3}));
}

TEST_F(Archive, FileErrorsComeThroughUnchanged) {
    ArchiveWriter().write(dir_ / "w");
    EXPECT_THROW(TensorArchive(dir_ / "absent.json", dir_ / "w.bin"), std::filesystem::filesystem_error);
    EXPECT_THROW(TensorArchive(dir_ / "w.json", dir_ / "absent.bin"), std::filesystem::filesystem_error);
    // A manifest that is not JSON fails before the blob is read.
    writeFile(dir_ / "bad.json", std::vector<uint8_t>{'x'});
    // The blob is absent as well, which would raise filesystem_error if it were opened first; the
    // JSON exception therefore proves the order.
    EXPECT_THROW(TensorArchive(dir_ / "bad.json", dir_ / "absent.bin"), nlohmann::json::exception);
    // A sealed file under another key.
    ArchiveWriter().write(dir_ / "s", {.sealManifest = true});
    // No ScopedTestKey is alive in this test, unlike in the round trip above, so unsealing fails
    // and the cipher's own error type reaches the caller.
    EXPECT_THROW(TensorArchive(dir_ / "s.json", dir_ / "s.bin"), CipherError);
}

}  // namespace
}  // namespace vantorelle
