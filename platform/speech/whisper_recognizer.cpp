// The Whisper recognizer on our own inference (engine/whisper_model.h), with its model downloaded through the HTTP
// layer into the models folder.

#include <fcntl.h>
#include <omp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/cpu/compute_pool.h"
#include "engine/ml_stage_error.h"
#include "engine/private_folder.h"
#include "engine/whisper_model.h"
#include "platform/base/wav_file.h"
#include "platform/http/http.h"
#include "platform/speech/whisper.h"

namespace vantorelle {

namespace {

struct ModelFile {
    const char* name;
    uint64_t maxBytes;  // a server that sends more is cut off, so it cannot fill the disk
};
// The published base.en: about 2 kB, 2 MB and 290 MB.
constexpr ModelFile kFiles[] = {
    {"config.json", 1u << 20},
    {"tokenizer.json", 64u << 20},
    {"model.safetensors", uint64_t(8) << 30},
};

using Progress = std::function<void(const WhisperDownloadProgress&)>;

// OpenMP's thread count is a setting of the calling thread, and the threads that load and transcribe are the pool's,
// each at the default of one thread per core. A region waits for its slowest thread, so on a computer busy with other
// work (the live engine may be converting) a region of every core stalls for whole time slices: the listener keeps to
// half the cores, at most four, unless OMP_NUM_THREADS gives a count (read at each call, as the pool's threads would
// not otherwise see it).
class ListenerThreads {
public:
    ListenerThreads() : saved_(omp_get_max_threads()) {
        int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
        if (const char* given = std::getenv("OMP_NUM_THREADS")) {
            const int n = std::atoi(given);  // "4" or the first of "4,2"
            if (n > 0) threads = n;
        }
        omp_set_num_threads(threads);
        engineThreads_.emplace(threads);  // the engine's products and convolutions run on its own pool
    }
    ~ListenerThreads() { omp_set_num_threads(saved_); }
    ListenerThreads(const ListenerThreads&) = delete;
    ListenerThreads& operator=(const ListenerThreads&) = delete;

private:
    int saved_;
    std::optional<cpu::ComputePool::ThreadLimit> engineThreads_;
};

// One creation under way: whoever asks for the same model meanwhile waits here for its outcome.
struct Flight {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::shared_ptr<WhisperRecognizer> recognizer;
    std::exception_ptr error;
    std::vector<Progress> listeners;

    void report(const WhisperDownloadProgress& progress) {
        std::vector<Progress> copy;
        {
            std::lock_guard lock(mutex);
            copy = listeners;
        }
        for (const Progress& listener : copy)
            if (listener) listener(progress);
    }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Flight>> flights;
    std::map<std::string, std::weak_ptr<WhisperRecognizer>> live;
};

// Never destroyed: a creation may still be running on a pool thread while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

[[noreturn]] void fail(WhisperError::Code code, const std::string& text) {
    throw WhisperError(code, text);
}

// An exclusive flock on a file in the models folder, held for the object's life; other programs wait for it.
class LockFile {
public:
    LockFile(const std::filesystem::path& path, std::chrono::milliseconds wait) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            fail(WhisperError::downloadFailed, "could not open " + path.string() + ": " + std::strerror(errno));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                fail(WhisperError::downloadFailed, "could not lock " + path.string() + ": " + std::strerror(error));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fail(WhisperError::busy, "another program is still preparing the model in " +
                                             path.parent_path().string() + " (" + path.filename().string() + ")");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LockFile() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_ = -1;
};

// A private folder for the files while they arrive; removed with its contents unless it was moved into place.
class DownloadFolder {
public:
    DownloadFolder(const std::filesystem::path& models, const std::string& prefix) {
        std::string pattern = (models / (prefix + "XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            fail(WhisperError::downloadFailed,
                 "could not make a folder in " + models.string() + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~DownloadFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void moveTo(const std::filesystem::path& target) {
        std::error_code error;
        std::filesystem::rename(path_, target, error);
        if (error)
            fail(WhisperError::downloadFailed,
                 "could not move the model into " + target.string() + ": " + error.message());
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

std::unique_ptr<WhisperModel> loadModel(const std::filesystem::path& folder, const std::string& what) {
    const ListenerThreads threads;
    try {
        return std::make_unique<WhisperModel>(folder);
    } catch (const MLStageError& e) {
        fail(WhisperError::badModel, what + " cannot be used: " + e.text());
    } catch (const std::exception& e) {
        fail(WhisperError::badModel, what + " cannot be used: " + e.what());
    }
}

void download(const std::string& address, const ModelFile& file, const std::filesystem::path& to,
              std::chrono::seconds idle, Flight& flight) {
    const std::string url = address + "/" + file.name;
    HttpRequest request{.url = QString::fromStdString(url)};
    request.limits = {.connect = std::chrono::seconds(30), .idle = idle, .maxBodyBytes = file.maxBytes};
    request.followRedirects = true;  // the HTTP layer follows them to https addresses only
    request.saveTo = to;
    request.onProgress = [&](int64_t received, int64_t total) {
        if (received > 0 || total >= 0) flight.report({file.name, received, total});  // not before the first news
    };
    HttpResponse response;
    try {
        response = httpPerform(request);
    } catch (const HttpError& e) {
        fail(WhisperError::downloadFailed,
             std::string(file.name) + " could not be downloaded from " + url + ": " + e.what());
    }
    if (response.status != 200)
        fail(WhisperError::downloadFailed,
             std::string(file.name) + ": the server answered " + std::to_string(response.status) + " (" + url + ")");
    // Every file in the application's folders is the user's alone, the published model's too.
    std::error_code error;
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    // The transport notices a connection closed early; this also catches an answer that ends where it announced
    // another length.
    const std::uintmax_t size = std::filesystem::file_size(to, error);
    bool numeric = false;
    const std::optional<QByteArray> announced = response.header("content-length");
    const qulonglong length = announced ? announced->toULongLong(&numeric) : 0;
    if (error || (numeric && length != size))
        fail(WhisperError::downloadFailed, std::string(file.name) + ": " + std::to_string(error ? 0 : size) +
                                               " bytes arrived of the " + (announced ? announced->toStdString() : "?") +
                                               " announced (" + url + ")");
}

bool isSafeModelName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name[0] != '.';
}

}  // namespace

struct WhisperRecognizer::Impl {
    std::mutex mutex;  // one transcription at a time: the model's scratch is shared
    std::unique_ptr<WhisperModel> model;

    static std::shared_ptr<WhisperRecognizer> build(const WhisperOptions& options, Flight& flight);
};

WhisperRecognizer::WhisperRecognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperRecognizer::~WhisperRecognizer() = default;

std::shared_ptr<WhisperRecognizer> WhisperRecognizer::Impl::build(const WhisperOptions& options, Flight& flight) {
    const std::filesystem::path& models = options.modelsFolder;
    const std::filesystem::path target = models / options.modelName;
    std::error_code ignored;
    makePrivateFolder(models);  // a failure shows in what follows
    const auto make = [](std::unique_ptr<WhisperModel> model) {
        auto impl = std::make_unique<Impl>();
        impl->model = std::move(model);
        return std::shared_ptr<WhisperRecognizer>(new WhisperRecognizer(std::move(impl)));
    };
    if (std::filesystem::is_directory(target, ignored)) return make(loadModel(target, target.string()));

    const LockFile lock(models / ("." + options.modelName + ".lock"), options.lockWait);
    // Another program may have installed it while this one waited for the lock.
    if (std::filesystem::is_directory(target, ignored)) return make(loadModel(target, target.string()));
    // Under the lock, any download folder left behind is from a program that stopped half-way.
    const std::string prefix = "." + options.modelName + ".download-";
    for (const auto& entry : std::filesystem::directory_iterator(models, ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove_all(entry.path(), ignored);

    std::string address = options.url.empty() ? whisperModelURL() : options.url;
    while (!address.empty() && address.back() == '/') address.pop_back();
    DownloadFolder folder(models, prefix);
    for (const ModelFile& file : kFiles) download(address, file, folder.path() / file.name, options.idleLimit, flight);
    std::unique_ptr<WhisperModel> model = loadModel(folder.path(), "the model downloaded from " + address);
    folder.moveTo(target);
    return make(std::move(model));
}

std::shared_ptr<WhisperRecognizer> WhisperRecognizer::create(const WhisperOptions& options) {
    if (!isSafeModelName(options.modelName))
        fail(WhisperError::badModel, "\"" + options.modelName + "\" is not a model name");
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::weakly_canonical(options.modelsFolder, ignored);
    if (folder.empty()) folder = std::filesystem::absolute(options.modelsFolder, ignored);
    const std::string key = (folder / options.modelName).string();

    Registry& r = registry();
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lock(r.mutex);
        if (const auto it = r.live.find(key); it != r.live.end()) {
            if (auto alive = it->second.lock()) return alive;
            r.live.erase(it);
        }
        std::shared_ptr<Flight>& slot = r.flights[key];
        if (!slot) {
            slot = std::make_shared<Flight>();
            leader = true;
        }
        flight = slot;
        std::lock_guard flightLock(flight->mutex);
        flight->listeners.push_back(options.onProgress);
    }

    if (!leader) {
        std::unique_lock lock(flight->mutex);
        flight->finished.wait(lock, [&] { return flight->done; });
        if (flight->error) std::rethrow_exception(flight->error);
        return flight->recognizer;
    }

    std::shared_ptr<WhisperRecognizer> recognizer;
    std::exception_ptr error;
    try {
        recognizer = Impl::build(options, *flight);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(r.mutex);
        r.flights.erase(key);
        if (recognizer) r.live[key] = recognizer;
    }
    {
        std::lock_guard lock(flight->mutex);
        flight->done = true;
        flight->recognizer = recognizer;
        flight->error = error;
    }
    flight->finished.notify_all();
    if (error) std::rethrow_exception(error);
    return recognizer;
}

std::vector<WhisperResult> WhisperRecognizer::transcribe(const std::filesystem::path& audio) {
    std::vector<float> samples;
    try {
        samples = readWavMono(audio, WhisperModel::kSampleRate);
    } catch (const std::exception& e) {
        fail(WhisperError::unreadableAudio, e.what());
    }
    std::vector<std::string> texts;
    {
        std::lock_guard lock(impl_->mutex);
        const ListenerThreads threads;
        try {
            texts = impl_->model->transcribe(samples);
        } catch (const std::exception& e) {
            fail(WhisperError::transcriptionFailed, e.what());
        }
    }
    std::vector<WhisperResult> results;
    for (std::string& text : texts) results.push_back({std::move(text)});
    return results;
}

std::string whisperModelURL() {
    const char* fromEnvironment = std::getenv("VANTORELLE_WHISPER_MODEL_URL");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : VANTORELLE_WHISPER_MODEL_URL;
}

}  // namespace vantorelle
