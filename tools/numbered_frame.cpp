/*
 * Stores a 32-bit number in a picture as coarse black and white blocks and gets it back from one
 * sampled pixel per block. A frame is drawn whole once; after that only its number strip needs
 * rewriting, since the mark and the fill stay in the buffer. Reading decodes the number strip only
 * once the mark strip has matched. The placeholder test stands apart and compares sampled pixels
 * with two fixed colours.
 */
#include "tools/numbered_frame.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/camera/camera_contract.h"

namespace vantorelle::camera {

namespace {

constexpr int kBlockWidth = kFrameWidth / 32;
constexpr int kBlockRows = 16;
constexpr uint32_t kMark = 0x56414e54;  // "VANT"
// At 64 per channel the fill is neither below 55 nor above 200, so readBits rejects it instead of
// taking it for bits.
constexpr uint8_t kGrey = 0x40;

void writeBits(uint8_t* bgra, size_t bytesPerRow, int firstRow, uint32_t bits) {
    for (int y = firstRow; y < firstRow + kBlockRows; ++y) {
        uint8_t* row = bgra + size_t(y) * bytesPerRow;
        for (int block = 0; block < 32; ++block) {
            // The highest bit goes leftmost: the number 5 turns only blocks 29 and 31 white.
            const uint8_t value = (bits >> (31 - block)) & 1 ? 255 : 0;
            uint8_t* pixel = row + size_t(block) * kBlockWidth * 4;
            for (int x = 0; x < kBlockWidth; ++x, pixel += 4) {
                pixel[0] = pixel[1] = pixel[2] = value;
                pixel[3] = 255;
            }
        }
    }
}

std::optional<uint32_t> readBits(const uint8_t* bgra, size_t bytesPerRow, int firstRow) {
    uint32_t bits = 0;
    // Samples block centres, row 24 and column 20 for the mark's first block, to stay clear of
    // edges where neighbours may blend.
    const uint8_t* row = bgra + size_t(firstRow + kBlockRows / 2) * bytesPerRow;
    for (int block = 0; block < 32; ++block) {
        const uint8_t* pixel = row + (size_t(block) * kBlockWidth + kBlockWidth / 2) * 4;
        const bool white = pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200;
        const bool black = pixel[0] < 55 && pixel[1] < 55 && pixel[2] < 55;
        if (!white && !black) return std::nullopt;
        bits = bits << 1 | (white ? 1 : 0);
    }
    return bits;
}

bool near(const uint8_t* pixel, std::initializer_list<int> bgra) {
    const int* expected = bgra.begin();
    for (int c = 0; c < 4; ++c)
        if (std::abs(int(pixel[c]) - expected[c]) > 1) return false;
    return true;
}

}  // namespace

void drawNumberedFrame(uint8_t* bgra, size_t bytesPerRow, uint32_t number) {
    for (int y = 0; y < kFrameHeight; ++y) {
        uint8_t* row = bgra + size_t(y) * bytesPerRow;
        std::memset(row, kGrey, size_t(kFrameWidth) * 4);
        // The memset also gave alpha the grey value; this makes the pixels opaque again.
        for (int x = 0; x < kFrameWidth; ++x) row[x * 4 + 3] = 255;
    }
    writeBits(bgra, bytesPerRow, kBlockRows, kMark);
    writeFrameNumber(bgra, bytesPerRow, number);
}

void writeFrameNumber(uint8_t* bgra, size_t bytesPerRow, uint32_t number) {
    writeBits(bgra, bytesPerRow, 0, number);
}

std::optional<uint32_t> readFrameNumber(const uint8_t* bgra, size_t bytesPerRow) {
    // An unreadable strip gives an empty optional, which also compares unequal to kMark.
    if (readBits(bgra, bytesPerRow, kBlockRows) != kMark) return std::nullopt;
    return readBits(bgra, bytesPerRow, 0);
}

bool isPlaceholderFrame(const uint8_t* bgra, size_t bytesPerRow) {
    // Corners and middle of the fill, and both ends of the band's four rows (358 to 361 from either edge).
    for (int y : {0, 357, 362, 719})
        for (int x : {0, 640, 1279})
            if (!near(bgra + size_t(y) * bytesPerRow + size_t(x) * 4, {33, 35, 27, 255})) return false;
    for (int y : {358, 361})
        for (int x : {0, 640, 1279})
            if (!near(bgra + size_t(y) * bytesPerRow + size_t(x) * 4, {115, 130, 47, 255})) return false;
    return true;
}

}  // namespace vantorelle::camera
