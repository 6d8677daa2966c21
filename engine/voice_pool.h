// A voice for the native engine is a pool of feature frames taken from recordings of that voice, kept as two files:
//
//     V_pool.bin    rows of 1024 IEEE half-precision values, little-endian, 2048 bytes a row, no header
//     V_pool.json   {"dim":1024,"rows":R,"voice":"V"}
//
// Preset voices ship both files among the resources (either may be sealed); user voices are written plain to the
// voices folder by VoicePoolWriter:
//
//     VoicePoolWriter w(voice, voicesDirectoryURL());   // may throw
//     w.append(rows);                                    // once per encoded stretch of speech
//     w.finish();                                        // on any failure or cancellation: w.discard()
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle {

// The two files of one pool.
struct PoolFiles {
    std::filesystem::path bin;
    std::filesystem::path json;
    friend bool operator==(const PoolFiles&, const PoolFiles&) = default;
};

// Whether a voice identifier may be joined into a file name: no path separator, no NUL and no "..", so a name can
// neither leave the folder it is joined to nor be cut short by the system.
bool isSafeVoiceIdentifier(const std::string& voice);

// The pool files of a voice: the resources' pair when both files are there (a preset wins over a user voice of the
// same identifier), else the voices folder's pair when both exist, else nothing. Nothing, too, for an identifier
// that is not safe to join into a file name.
std::optional<PoolFiles> poolFiles(const std::string& voice);

// IEEE 754 binary32 to binary16, round to nearest with ties to even; overflow gives infinity, NaN stays NaN.
uint16_t floatToHalf(float value);
// Exact.
float halfToFloat(uint16_t bits);

// A loaded pool: rows of 1024 float32 values and each row's Euclidean norm (never below 1e-8).
struct VoicePool {
    int64_t rows = 0;
    std::vector<float> features;  // rows * 1024, row after row
    std::vector<float> rowNorms;  // rows

    // Reads both files (unsealing either). Throws the file or unsealing error, nlohmann::json's error for a
    // malformed JSON file, or MLStageError::badArtifact: "pool dim D" when dim is not 1024, "pool blob too small"
    // when the blob holds fewer than rows * 2048 bytes (or rows is negative or too large to count bytes for).
    static VoicePool load(const std::filesystem::path& bin, const std::filesystem::path& json);
};

// Streams a new voice's rows to V_pool.bin, converting each appended batch to half precision, then writes
// V_pool.json on finish. Used by one build job at a time; not copyable. Destroying a writer closes its blob but
// removes nothing: the owner decides between finish() and discard().
class VoicePoolWriter {
public:
    // Removes any old files of the voice and creates an empty blob. Throws MLStageError::badArtifact ("couldn't
    // create " and the blob's last path component, "couldn't create V_pool.bin") when it cannot be created, also for
    // an identifier that is not safe to join into a file name, or the platform's error when it cannot be opened.
    VoicePoolWriter(std::string voice, const std::filesystem::path& directory);
    ~VoicePoolWriter();
    VoicePoolWriter(const VoicePoolWriter&) = delete;
    VoicePoolWriter& operator=(const VoicePoolWriter&) = delete;

    // Appends rows of 1024 values in one write. Throws MLStageError::badArtifact ("feature row of N, expected 1024")
    // before writing anything when a row has another length, or std::filesystem::filesystem_error when the write
    // fails (rows() then stays as it was).
    void append(const std::vector<std::vector<float>>& rows);
    // Closes the blob and writes the JSON file. Throws std::filesystem::filesystem_error when either fails.
    PoolFiles finish();
    // Removes the files of an unfinished pool; does nothing once finish() has closed the blob. Never throws.
    void discard() noexcept;

    const std::string& voice() const { return voice_; }
    const PoolFiles& files() const { return files_; }
    int64_t rows() const { return rows_; }
    bool finished() const { return finished_; }

private:
    std::string voice_;
    PoolFiles files_;
    int fd_ = -1;  // -1 once closed: a descriptor is closed once only, whatever close() reported
    bool finished_ = false;
    int64_t rows_ = 0;
};

}  // namespace vantorelle
