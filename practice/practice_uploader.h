#pragma once

// The contribution queue: accepted practice takes wait in the folder "practice-contributions" of the application
// folder, each as a pair of files with one base name ("take-<seconds>-<6 hex digits>"): the recording (.wav) and its
// metadata (.json). A flush uploads them in turn through UploadService and deletes each one that went out; a take that
// cannot go out now stays for the next flush (after the next accepted take, and at every launch).
//
//     PracticeUploader::enqueue(takeFile, {.prompt = sentence, .score = 87, .recordedAt = now});  // main thread
//     PracticeUploader::shared().flush();                                                         // returns at once
//
// Nothing here reaches the user: every failure is absorbed, and the next flush is the only retry. Takes go out only
// while the setting "contributeRecordings" is on.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/base/serial_queue.h"

namespace vantorelle {

struct PracticeTakeMeta {
    QString prompt{};
    std::optional<int> score{};
    QDateTime recordedAt{};

    // {"prompt", "score" (left out when there is none), "recordedAt" ("2024-05-01T09:30:00Z")}, UTF-8.
    QByteArray encode() const;
    // Needs "prompt" and "recordedAt" in exactly that form; takes "score" when present (null counts as absent). Other
    // keys are ignored. nullopt for anything else.
    static std::optional<PracticeTakeMeta> decode(const QByteArray& json);
};

// "2024-05-01T09:30:00Z": UTC, whole seconds (a fraction is dropped), a trailing Z.
QString internetDateTime(const QDateTime& time);
// The reverse, for exactly that form and a real date and time; nullopt otherwise.
std::optional<QDateTime> parseInternetDateTime(std::string_view text);

class PracticeUploader {
public:
    // The one process-wide queue, made on first use.
    static PracticeUploader& shared();

    // Copies the recording into the queue under a new base name, then writes its metadata beside it. Runs on the
    // caller's thread and reports nothing: when the copy fails nothing is written; when the metadata cannot be written
    // the copy stays without it (a flush never touches such a recording). The caller's file is left where it is.
    static void enqueue(const std::filesystem::path& takeURL, const PracticeTakeMeta& meta);

    // The queue folder, made (with any missing parents) when absent.
    static std::filesystem::path queueDirectory();

    // Works through the queue on the uploader's own thread and returns at once. `done` is called when this flush is
    // over, on the main thread (on the uploader's thread when there is no application object; not at all when the
    // application object is gone by then). When a flush is already under way nothing more starts and `done` is called
    // at once, before flush returns; the flush under way looks at the queue once more before it ends, so a take queued
    // after it listed the queue still goes out now rather than at the next flush.
    void flush(std::function<void()> done = {});

    // True from a flush's start to its end, however it ends.
    bool flushing() const noexcept { return flushing_.load(); }

    ~PracticeUploader();
    PracticeUploader(const PracticeUploader&) = delete;
    PracticeUploader& operator=(const PracticeUploader&) = delete;

private:
    PracticeUploader();
    void work();

    std::atomic<bool> flushing_{false};
    std::atomic<bool> askedAgain_{false};  // a flush was asked for while this one ran
    std::stop_source stop_;  // asked to stop at destruction, so a flush waiting on the network ends within a second
    SerialQueue queue_{"practice-upload"};  // last: its thread uses the members above
};

}  // namespace vantorelle
