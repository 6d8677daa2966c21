#pragma once

// Frames that carry their own number, for the camera tools and tests: the top 16 rows hold the number as 32 black or
// white blocks of 40 pixels (most significant bit first), the next 16 rows a fixed mark in the same code, and the
// rest is grey. A reader can tell such a frame, its number, and the extension's placeholder apart, pixel-exactly.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantorelle::camera {

// Fills a whole 1280 x 720 BGRA frame (grey, with the mark), then writes `number` into it.
void drawNumberedFrame(uint8_t* bgra, size_t bytesPerRow, uint32_t number);
// Writes only the number: enough for a frame drawn whole before.
void writeFrameNumber(uint8_t* bgra, size_t bytesPerRow, uint32_t number);
// The number of a numbered frame; nothing for any other picture.
std::optional<uint32_t> readFrameNumber(const uint8_t* bgra, size_t bytesPerRow);
// Whether a 1280 x 720 BGRA frame is the extension's placeholder: its fill and its band, each channel within 1.
bool isPlaceholderFrame(const uint8_t* bgra, size_t bytesPerRow);

}  // namespace vantorelle::camera
