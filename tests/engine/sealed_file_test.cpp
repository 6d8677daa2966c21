/*
 * Writes byte strings to a temporary folder and reads them back through readArtifactData, then
 * tests the key helpers alone. The fixture keeps a test key in force, so sealBytes and the reader
 * agree on it. A sealed file is the magic VNT1, a 12-byte nonce, the ciphertext and a 16-byte tag.
 * Content without the magic comes back as it is; a box that does not open throws CipherError,
 * whose kind separates a wrong length from failed authentication.
 */
#include "engine/sealed_file.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/tensor_archive.h"
#include "tests/support/archive_writer.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::kTestArtifactKey;
using testing::readFile;
using testing::ScopedTestKey;
using testing::sealBytes;
using testing::TempDir;
using testing::writeFile;

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    // Comparing i + 1 with the size keeps empty input from wrapping around, and leaves out an
    // unpaired last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

class SealedFile : public ::testing::Test {
protected:
    std::filesystem::path put(const std::string& name, std::span<const uint8_t> bytes) {
        const auto p = dir_ / name;
        writeFile(p, bytes);
        return p;
    }
    TempDir dir_;
    ScopedTestKey key_;
};

// The cases include a three-byte prefix of the magic and a 38-byte text that differs from it in
// the fourth character, so length alone cannot explain the result.
TEST_F(SealedFile, ContentWithoutTheMagicIsReturnedUnchanged) {
    const std::vector<std::vector<uint8_t>> cases = {
        {}, bytesOf("VNT"), bytesOf("{\"tensors\":[]}"), bytesOf("VNT2 and more than 28 bytes of text...")};
    for (const auto& content : cases) {
        SCOPED_TRACE(std::string(content.begin(), content.end()));
        EXPECT_EQ(readArtifactData(put("plain", content)), content);
    }
}

TEST_F(SealedFile, BoxLengthsAroundTheSmallestValidBox) {
    const auto empty = sealBytes({});
    ASSERT_EQ(empty.size(), 4u + 28u);
    EXPECT_TRUE(readArtifactData(put("empty", empty)).empty());

    // One byte short of nonce + tag cannot be a box at all, and neither can no bytes or one byte after the magic.
    // Fault: the magic alone read as four bytes of plain data while the magic and one byte was refused.
    const std::vector<std::vector<uint8_t>> tooShort = {
        {empty.begin(), empty.end() - 1}, bytesOf("VNT1"), bytesOf("VNT1x")};
    for (const auto& content : tooShort) {
        SCOPED_TRACE(content.size());
        try {
            readArtifactData(put("short", content));
            ADD_FAILURE() << "a box too short to open was read";
        } catch (const CipherError& e) {
            EXPECT_EQ(e.kind(), CipherError::Case::incorrectParameterSize);
        }
    }
}

// The 23 plain bytes seal to 55: index 4 to 15 is the nonce, 16 to 38 the ciphertext and 39 to 54
// the tag. The loop skips the magic because a change there would turn the file into plain content,
// returned without an error.
TEST_F(SealedFile, AnyFlippedByteAfterTheMagicFailsAuthentication) {
    const auto plain = bytesOf("a few bytes of manifest");
    const auto sealed = sealBytes(plain);
    ASSERT_EQ(readArtifactData(put("ok", sealed)), plain);
    for (size_t i = 4; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        auto bad = sealed;
        bad[i] ^= 0x01;
        try {
            readArtifactData(put("bad", bad));
            ADD_FAILURE() << "altered byte " << i << " went unnoticed";
        } catch (const CipherError& e) {
            EXPECT_EQ(e.kind(), CipherError::Case::authenticationFailure);
        }
    }
}

TEST_F(SealedFile, WrongKeyFailsAuthentication) {
    ArtifactKey other = kTestArtifactKey;
    other[31] ^= 0x80;
    const auto path = put("sealed", sealBytes(bytesOf("secret"), other));
    EXPECT_THROW(readArtifactData(path), CipherError);
    // This inner override replaces the fixture's key until the test ends. Opening the same file
    // now shows that the key, not the file, caused the refusal above.
    ScopedTestKey right(other);
    EXPECT_EQ(readArtifactData(path), bytesOf("secret"));
}

// Sealed outside this code base, with Python's `cryptography` package:
//   nonce = bytes.fromhex("5e1f0c2a9b7d3e4f60718293")
//   b"VNT1" + nonce + AESGCM(test_key).encrypt(nonce, manifest, None)
// where test_key is kTestArtifactKey and manifest is
//   {"tensors":[{"name":"g","shape":[2],"offset":0}],"meta":{"q_scale":0.5}}
constexpr std::string_view kForeignSealedManifest =
    "564e54315e1f0c2a9b7d3e4f607182933292df3e9bf26caa0b3ffc51da6fcc390d78a4c002bcf871936298699535e4fea2425b211c87"
    "a3dc04f40be49ff84cd9210b5504fb01cf02171517600f202183b92c019db85e49cd4f565292449892d0d13c9b55a5e5e3bc";

TEST_F(SealedFile, OpensAFileSealedByAnotherImplementation) {
    const auto sealed = fromHex(kForeignSealedManifest);
    // 4 magic + 12 nonce + 72 manifest + 16 tag bytes.
    ASSERT_EQ(sealed.size(), 104u);
    EXPECT_EQ(readArtifactData(put("foreign.json", sealed)),
              bytesOf(R"({"tensors":[{"name":"g","shape":[2],"offset":0}],"meta":{"q_scale":0.5}})"));

    // The blob stays plain beside a sealed manifest, so the archive must accept a mixed pair.
    const float values[] = {1.5f, -2.0f};
    put("foreign.bin", std::span(reinterpret_cast<const uint8_t*>(values), sizeof values));
    const TensorArchive archive(dir_ / "foreign.json", dir_ / "foreign.bin");
    EXPECT_EQ(archive.floats("g"), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(archive.meta().at("q_scale"), AnyCodableValue(0.5));
}

TEST_F(SealedFile, MissingOrUnreadableFileIsTheFileError) {
    EXPECT_THROW(readArtifactData(dir_ / "absent.bin"), std::filesystem::filesystem_error);
    // A folder exists but cannot be read as a file; it must give the same error type as a missing
    // path.
    EXPECT_THROW(readArtifactData(dir_.path()), std::filesystem::filesystem_error);
}

TEST(SealedFileKey, XorCombinesOverTheShorterLength) {
    const std::vector<uint8_t> a = {0xff, 0x0f, 0x00, 0x12}, b = {0x0f, 0xff, 0xaa};
    // 0xff ^ 0x0f = 0xf0, 0x0f ^ 0xff = 0xf0 and 0x00 ^ 0xaa = 0xaa; 0x12 has no partner and is
    // dropped.
    EXPECT_EQ(xorBytes(a, b), (std::vector<uint8_t>{0xf0, 0xf0, 0xaa}));
    EXPECT_TRUE(xorBytes(a, {}).empty());
}

// Uses TEST without the fixture, whose own override would already be in force when the built key
// is taken.
TEST(SealedFileKey, TestOverrideIsUsedThenDropped) {
    const ArtifactKey built = artifactKey();
    {
        ScopedTestKey key;
        EXPECT_EQ(artifactKey(), kTestArtifactKey);
    }
    EXPECT_EQ(artifactKey(), built);
}

}  // namespace
}  // namespace vantorelle
