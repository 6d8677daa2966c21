#pragma once

// The upload API of the launch tests: a loopback HTTPS server answering as the real one does (a slot, then the PUT
// of the recording), and takes queued as the practice screen queues accepted ones.

#include <QDateTime>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "practice/practice_uploader.h"
#include "tests/support/https_test_server.h"

namespace vantorelle::testing {

class UploadApi {
public:
    UploadApi() {
        server_.route("POST", "/Prod/", [this](const RecordedRequest&) {
            const int n = ++slots_;
            return ScriptedReply{.body = nlohmann::json{{"upload_id", "u" + std::to_string(n)},
                                                        {"upload_url", server_.url("/upload?n=" + std::to_string(n))},
                                                        {"content_type", "audio/x-wav"}}
                                             .dump()};
        });
        server_.route("PUT", "/upload", ScriptedReply{.status = 200, .body = ""});
    }

    HttpsTestServer& server() { return server_; }
    std::string baseUrl() const { return server_.url("/Prod/"); }

    // A take of a few real WAV bytes, queued as an accepted take is.
    static void enqueue(const std::filesystem::path& folder, const QString& prompt) {
        const auto take = folder / "take.wav";
        std::ofstream(take, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16) << std::string(40, '\1');
        PracticeUploader::enqueue(take, {.prompt = prompt, .recordedAt = QDateTime::currentDateTimeUtc()});
    }

    std::vector<RecordedRequest> slotRequests() const {
        std::vector<RecordedRequest> posts;
        for (const auto& r : server_.requests())
            if (r.method == "POST") posts.push_back(r);
        return posts;
    }

    bool putsArrived(size_t count) const {
        size_t puts = 0;
        for (const auto& r : server_.requests()) puts += r.method == "PUT";
        return puts == count && !PracticeUploader::shared().flushing();
    }

private:
    HttpsTestServer server_;
    std::atomic<int> slots_{0};
};

}  // namespace vantorelle::testing
