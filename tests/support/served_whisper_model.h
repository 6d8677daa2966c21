#pragma once

// A Whisper model folder served by the loopback HTTPS test server, the way the published folder is: each file at the
// address, "/", its name.
//
//     HttpsTestServer server;
//     writeSpellingWhisperModel(dir / "served", "Go forward ten meters.");
//     const std::string url = serveWhisperModel(server, dir / "served");   // what VANTORELLE_WHISPER_MODEL_URL names

#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/https_test_server.h"

namespace vantorelle::testing {

inline const char* const kWhisperModelFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

inline std::string readWholeFile(const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// Routes GET prefix/NAME for the three files of `folder`; returns the address of the served folder.
inline std::string serveWhisperModel(HttpsTestServer& server, const std::filesystem::path& folder,
                                     const std::string& prefix = "/whisper/base.en") {
    for (const char* name : kWhisperModelFiles)
        server.route("GET", prefix + "/" + name,
                     ScriptedReply{.body = readWholeFile(folder / name), .contentType = "application/octet-stream"});
    return server.url(prefix);
}

}  // namespace vantorelle::testing
