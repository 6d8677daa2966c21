#pragma once

// What the fuzz targets share. Each target is one file defining LLVMFuzzerTestOneInput: built with libFuzzer when the
// compiler is clang (scripts/fuzz runs one under AddressSanitizer and UndefinedBehaviorSanitizer), and in every build
// linked with corpus_runner.cpp, which runs the target's committed corpus as an ordinary test.
//
// Parsers that read files get the input written to a file first: they are fuzzed through the same open and read
// calls the program makes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vantorelle::fuzz {

// An input that stands for two files (a manifest and its blob): the bytes before its first NUL, and those after it.
// JSON text holds no NUL, so a corpus file reads as the JSON, a NUL, then the binary part.
std::pair<std::string_view, std::string_view> splitAtNul(const uint8_t* data, size_t size);

// A private folder for this process's files, made on first use and removed when the process ends.
const std::filesystem::path& folder();

// Replaces the file's content with `bytes`.
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantorelle::fuzz
