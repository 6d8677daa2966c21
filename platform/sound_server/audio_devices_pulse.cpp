/*
 * Turns PulseAudio's asynchronous calls into blocking ones with a deadline, and builds the device
 * and recorder lists from the answers. A public call takes the current connection from
 * Impl::connect(), puts a result object derived from Connection::Pending on its own stack and
 * passes it to Connection::run(), while callbacks on the main loop's thread fill it. Sinks and
 * sources are fetched as raw records first and then merged by makeDevices(), so the listing, the
 * default lookup and the recorder list agree on device numbers. Impl's mutex guards which
 * connection is current; each Connection's own mutex guards its state flags and the outcome of its
 * requests.
 */
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/sound_server/audio_devices.h"

namespace vantorelle {

namespace {

// Read from sinks and sources alike; equal values are what makeDevices() joins two sides on.
constexpr char kUidProperty[] = "device.uid";

// Sinks and sources are numbered separately by the server; one bit keeps their device numbers apart, and the +1
// keeps 0 free for "no device".
constexpr AudioDeviceID kSourceBit = 0x8000'0000u;
// Sink 0 becomes 1 and sink 4 becomes 5, with the top bit clear.
AudioDeviceID sinkDeviceID(uint32_t index) {
    return (index + 1) & ~kSourceBit;
}
// Source 0 becomes 0x80000001 and source 4 becomes 0x80000005, so a sink and a source with the
// same index stay distinct.
AudioDeviceID sourceDeviceID(uint32_t index) {
    return ((index + 1) & ~kSourceBit) | kSourceBit;
}

// A null list and a missing key both give an empty string, which callers test with empty(). The
// text is copied because it belongs to the list, which lives only as long as the server's
// callback.
std::string property(const pa_proplist* list, const char* key) {
    const char* v = list ? pa_proplist_gets(list, key) : nullptr;
    return v ? std::string(v) : std::string();
}

// One connection: a threaded main loop and its context. Requests wait on our own condition variable rather than on
// the main loop's, because only that one can wait with a deadline.
class Connection {
public:
    Connection() = default;
    // The loop's thread is stopped first, so no callback runs beside the teardown and no main-loop
    // lock is needed; the loop is freed last because the context uses its API. Each pointer is
    // tested since open() may have failed halfway. Disconnecting can still call onState() on this
    // thread, which finds mutex_ and cv_ alive, as members are destroyed after this body.
    ~Connection() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Meant to be called once per object. On failure it leaves whatever it made to the destructor,
    // so the caller just drops the object.
    bool open(std::chrono::milliseconds timeout) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorelle");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Vantorelle", props);
        // The context keeps its own copy of the properties.
        pa_proplist_free(props);
        if (!context_) return false;
        // Set before connecting, so that no state change goes unnoticed.
        pa_context_set_state_callback(context_, &Connection::onState, this);
        // No autospawn: starting a sound server is the desktop's business, not ours.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        // The thread starts only here, which is why the context calls above need no main-loop
        // lock.
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        std::unique_lock lock(mutex_);
        // Waiting for failure too makes a refused connection return at once instead of using up
        // the timeout.
        cv_.wait_for(lock, timeout, [&] { return ready_ || failed_; });
        return ready_ && !failed_;
    }

    // ready_ is never cleared, so a connection that was ready and then dropped has both flags set;
    // only the pair tells whether it still lives.
    bool usable() {
        std::lock_guard lock(mutex_);
        return ready_ && !failed_;
    }

    // Marks one request finished and wakes its waiter. Called on the main loop's thread.
    struct Pending {
        explicit Pending(Connection* c) : connection(c) {}
        // Not owned: the caller of run() keeps the connection alive with its shared_ptr.
        Connection* connection;
        bool done = false;
        bool ok = true;
        // The flags change under the mutex that run() waits with, so a wake-up cannot be missed.
        // The notification after the unlock still finds this object alive: run() must take the
        // main-loop lock, which is held during callbacks, before its caller can destroy it.
        void finish(bool success) {
            {
                std::lock_guard lock(connection->mutex_);
                ok = ok && success;
                done = true;
            }
            connection->cv_.notify_all();
        }
    };

    // Starts a request under the main-loop lock and waits for it until the deadline. On a timeout the request is
    // cancelled under the lock, after which the server's answer can no longer reach `pending` or its owner.
    template <class Start>
    bool run(Pending& pending, std::chrono::milliseconds timeout, Start start) {
        pa_threaded_mainloop_lock(loop_);
        // `start` registers a callback with a pointer to `pending`; with the lock held, that
        // callback cannot run before the operation is returned.
        pa_operation* op = start(context_);
        pa_threaded_mainloop_unlock(loop_);
        // Without an operation no callback will ever come, so waiting would only use up the
        // timeout.
        if (!op) return false;
        bool finished;
        {
            // This lock is released before the main-loop lock is taken again. Callbacks hold the
            // main-loop lock and then take mutex_, so the opposite nesting here could deadlock.
            std::unique_lock lock(mutex_);
            // A lost connection ends the wait early, but counts as finished only if the answer had
            // already arrived.
            finished = cv_.wait_for(lock, timeout, [&] { return pending.done || failed_; }) && pending.done;
        }
        // Taking the lock also waits for a callback that is still running to return.
        pa_threaded_mainloop_lock(loop_);
        // An answer that slips in between the deadline and this lock still counts as too late,
        // because `finished` is not read again.
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        std::lock_guard lock(mutex_);
        return finished && pending.ok;
    }

private:
    // Runs for every state change; the steps on the way to ready set no flag, and the waiters they
    // wake go back to waiting. Both flags only ever go from false to true, so a failed connection
    // is replaced by Impl::connect() rather than revived.
    static void onState(pa_context* c, void* self) {
        auto* conn = static_cast<Connection*>(self);
        const pa_context_state_t state = pa_context_get_state(c);
        {
            std::lock_guard lock(conn->mutex_);
            if (state == PA_CONTEXT_READY) conn->ready_ = true;
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) conn->failed_ = true;
        }
        conn->cv_.notify_all();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_, like failed_.
    bool ready_ = false;
    bool failed_ = false;
};

// Copies of the fields needed later, since the server's structure is valid only during the
// callback.
struct SinkRecord {
    uint32_t index;
    std::string name, description, uid;
    int channels;
    // PA_INVALID_INDEX when no module owns the device.
    uint32_t module;
};
struct SourceRecord : SinkRecord {
    bool monitor;
};

struct SinkList : Connection::Pending {
    using Pending::Pending;
    // Written on the main loop's thread without mutex_, and read only after run() has returned,
    // when the callback can no longer run.
    std::vector<SinkRecord> sinks;
    static void add(pa_context*, const pa_sink_info* i, int eol, void* self) {
        auto* list = static_cast<SinkList*>(self);
        // The library calls once per item with eol 0, then once more with a positive eol at the
        // end or a negative one on error. `i` may be read only while eol is 0.
        if (eol) return list->finish(eol > 0);
        list->sinks.push_back({i->index, i->name ? i->name : "", i->description ? i->description : "",
                               property(i->proplist, kUidProperty), i->sample_spec.channels, i->owner_module});
    }
};

struct SourceList : Connection::Pending {
    using Pending::Pending;
    std::vector<SourceRecord> sources;
    static void add(pa_context*, const pa_source_info* i, int eol, void* self) {
        auto* list = static_cast<SourceList*>(self);
        if (eol) return list->finish(eol > 0);
        SourceRecord r;
        r.index = i->index;
        r.name = i->name ? i->name : "";
        r.description = i->description ? i->description : "";
        r.uid = property(i->proplist, kUidProperty);
        r.channels = i->sample_spec.channels;
        r.module = i->owner_module;
        // Only a monitor names a sink here; makeDevices() leaves such sources out.
        r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        list->sources.push_back(std::move(r));
    }
};

struct StreamRecord {
    // The server's own source index, not an AudioDeviceID; inputProcesses() translates it.
    uint32_t source;
    uint32_t client;
    // The process id stays text, as the server sends it, until parsePid() checks it.
    std::string pid, application;
    bool corked;
};
struct StreamList : Connection::Pending {
    using Pending::Pending;
    std::vector<StreamRecord> streams;
    static void add(pa_context*, const pa_source_output_info* i, int eol, void* self) {
        auto* list = static_cast<StreamList*>(self);
        if (eol) return list->finish(eol > 0);
        list->streams.push_back({i->source, i->client, property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                 property(i->proplist, PA_PROP_APPLICATION_NAME), i->corked != 0});
    }
};

// The programs connected to the server, by client index: their process id and name.
struct ClientList : Connection::Pending {
    using Pending::Pending;
    std::map<uint32_t, std::pair<std::string, std::string>> clients;
    static void add(pa_context*, const pa_client_info* i, int eol, void* self) {
        auto* list = static_cast<ClientList*>(self);
        if (eol) return list->finish(eol > 0);
        list->clients[i->index] = {property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                   property(i->proplist, PA_PROP_APPLICATION_NAME)};
    }
};

struct ServerDefaults : Connection::Pending {
    using Pending::Pending;
    std::string sink, source, server;
    // A single answer without an end marker: one call finishes the request, and a null `i` means
    // it failed.
    static void got(pa_context*, const pa_server_info* i, void* self) {
        auto* d = static_cast<ServerDefaults*>(self);
        if (i) {
            d->sink = i->default_sink_name ? i->default_sink_name : "";
            d->source = i->default_source_name ? i->default_source_name : "";
            d->server = i->server_name ? i->server_name : "";
        }
        d->finish(i != nullptr);
    }
};

struct IndexResult : Connection::Pending {
    using Pending::Pending;
    uint32_t index = PA_INVALID_INDEX;
    static void got(pa_context*, uint32_t idx, void* self) {
        auto* r = static_cast<IndexResult*>(self);
        r->index = idx;
        // The invalid index is how a refused load is reported, so run() returns false for it.
        r->finish(idx != PA_INVALID_INDEX);
    }
};

struct SuccessResult : Connection::Pending {
    using Pending::Pending;
    static void got(pa_context*, int success, void* self) { static_cast<SuccessResult*>(self)->finish(success != 0); }
};

}  // namespace

struct AudioDevices::Impl {
    std::chrono::milliseconds timeout;
    std::mutex mutex;  // guards `connection` and `number` (not the requests, which may overlap)
    std::shared_ptr<Connection> connection;
    std::uint64_t number = 0;  // of `connection`; counts every connection made

    // The live connection, made anew when there is none or the server dropped the old one. Requests hold their
    // own reference, so a reconnect on another thread never pulls a connection from under a waiting request.
    std::shared_ptr<Connection> connect() {
        // Held through open(), so when several threads arrive together one connects and the others
        // then find its connection.
        std::lock_guard lock(mutex);
        if (connection && connection->usable()) return connection;
        // Only drops this reference: requests still waiting on the old connection keep it until
        // they return.
        connection.reset();
        auto fresh = std::make_shared<Connection>();
        // `connection` stays empty and `number` unchanged, so the next call tries afresh.
        if (!fresh->open(timeout)) return nullptr;
        connection = fresh;
        ++number;
        return connection;
    }

    struct Snapshot {
        std::vector<SinkRecord> sinks;
        std::vector<SourceRecord> sources;
    };

    // Two requests one after the other, each with its own deadline; if either fails there is no
    // snapshot, rather than a list with one side missing.
    std::optional<Snapshot> snapshot(const std::shared_ptr<Connection>& c) {
        SinkList sinks(c.get());
        SourceList sources(c.get());
        if (!c->run(sinks, timeout,
                    [&](pa_context* ctx) { return pa_context_get_sink_info_list(ctx, &SinkList::add, &sinks); }))
            return std::nullopt;
        if (!c->run(sources, timeout,
                    [&](pa_context* ctx) { return pa_context_get_source_info_list(ctx, &SourceList::add, &sources); }))
            return std::nullopt;
        return Snapshot{std::move(sinks.sinks), std::move(sources.sources)};
    }
};

namespace {

// Sinks go first so that sources can join them. With the same "device.uid", sink 3 and source 5
// become one device with id 0x80000006, the source's description as its name and both channel
// counts.
std::vector<AudioDevice> makeDevices(const std::vector<SinkRecord>& sinks, const std::vector<SourceRecord>& sources) {
    std::vector<AudioDevice> devices;
    // Holds positions rather than pointers, because push_back may move the devices.
    std::map<std::string, size_t> byUidProperty;  // devices whose sink carries a "device.uid"
    for (const auto& s : sinks) {
        AudioDevice d;
        d.id = sinkDeviceID(s.index);
        d.uid = s.uid.empty() ? s.name : s.uid;
        d.name = s.description.empty() ? s.name : s.description;
        d.outputChannels = s.channels;
        d.sinkName = s.name;
        if (s.module != PA_INVALID_INDEX) d.modules.push_back(s.module);
        // emplace keeps the first sink of a uid: a second one is still listed as its own device,
        // but inputs join the first.
        if (!s.uid.empty()) byUidProperty.emplace(s.uid, devices.size());
        devices.push_back(std::move(d));
    }
    for (const auto& s : sources) {
        if (s.monitor) continue;  // a monitor is the output's own echo, not a microphone
        const std::string name = s.description.empty() ? s.name : s.description;
        if (auto it = byUidProperty.find(s.uid); !s.uid.empty() && it != byUidProperty.end()) {
            // The input side of a device whose output side came first: one device, named as call apps see it.
            AudioDevice& d = devices[it->second];
            // Only the first source of a uid joins the device; a further one is not listed.
            if (!d.sourceName.empty()) continue;
            // The source's number replaces the sink's, so the default input and the default output
            // of a joined device give the same id.
            d.id = sourceDeviceID(s.index);
            d.name = name;
            d.inputChannels = s.channels;
            d.sourceName = s.name;
            if (s.module != PA_INVALID_INDEX) d.modules.push_back(s.module);
            continue;
        }
        AudioDevice d;
        d.id = sourceDeviceID(s.index);
        d.uid = s.uid.empty() ? s.name : s.uid;
        d.name = name;
        d.inputChannels = s.channels;
        d.sourceName = s.name;
        if (s.module != PA_INVALID_INDEX) d.modules.push_back(s.module);
        devices.push_back(std::move(d));
    }
    return devices;
}

// Accepts only a whole positive number: "1234" gives 1234, while "", "12a", "0", "-5" and a value
// too large for 64 bits give nullopt.
std::optional<int64_t> parsePid(const std::string& text) {
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

// Made on first use, which the language guards against racing threads; making it does not connect
// yet.
AudioDevices& AudioDevices::shared() {
    static AudioDevices instance;
    return instance;
}

AudioDevices::AudioDevices(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    impl_->timeout = timeout;
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
AudioDevices::~AudioDevices() = default;

// A connection that has not failed counts without a new request; otherwise this tries to open one.
bool AudioDevices::reachable() {
    return impl_->connect() != nullptr;
}

std::uint64_t AudioDevices::connectionNumber() {
    // Keeps connection and number a matching pair. usable() takes the connection's mutex inside
    // this one, the same order as in connect().
    std::lock_guard lock(impl_->mutex);
    return impl_->connection && impl_->connection->usable() ? impl_->number : 0;
}

std::optional<std::vector<AudioDevice>> AudioDevices::devices() {
    auto c = impl_->connect();
    if (!c) return std::nullopt;
    auto snap = impl_->snapshot(c);
    if (!snap) return std::nullopt;
    return makeDevices(snap->sinks, snap->sources);
}

// The server names its defaults by sink or source name, so the name is looked up in the device
// list to get an id. A default that is not listed, such as a monitor chosen as input, gives
// nullopt.
std::optional<AudioDeviceID> AudioDevices::defaultDevice(AudioScope scope) {
    auto c = impl_->connect();
    if (!c) return std::nullopt;
    ServerDefaults defaults(c.get());
    if (!c->run(defaults, impl_->timeout,
                [&](pa_context* ctx) { return pa_context_get_server_info(ctx, &ServerDefaults::got, &defaults); }))
        return std::nullopt;
    auto devices = this->devices();
    if (!devices) return std::nullopt;
    const std::string& wanted = scope == AudioScope::input ? defaults.source : defaults.sink;
    for (const auto& d : *devices) {
        const std::string& side = scope == AudioScope::input ? d.sourceName : d.sinkName;
        // The empty test keeps a device without this side from matching when the server has no
        // default.
        if (!side.empty() && side == wanted) return d.id;
    }
    return std::nullopt;
}

std::optional<std::string> AudioDevices::serverName() {
    auto c = impl_->connect();
    if (!c) return std::nullopt;
    ServerDefaults info(c.get());
    if (!c->run(info, impl_->timeout,
                [&](pa_context* ctx) { return pa_context_get_server_info(ctx, &ServerDefaults::got, &info); }))
        return std::nullopt;
    // Empty, not nullopt, when the server answered without giving a name.
    return info.server;
}

// Takes the streams, fills in missing process ids from the clients, maps sources to devices and
// groups by process. All requests use the same connection `c`, since indices mean something only
// within one run of the server; any failed request gives nullopt.
std::optional<std::vector<InputProcess>> AudioDevices::inputProcesses() {
    auto c = impl_->connect();
    if (!c) return std::nullopt;
    StreamList streams(c.get());
    if (!c->run(streams, impl_->timeout, [&](pa_context* ctx) {
            return pa_context_get_source_output_info_list(ctx, &StreamList::add, &streams);
        }))
        return std::nullopt;
    // PulseAudio gives every stream its program's process id and name; PipeWire gives them only to its client when
    // the program speaks PipeWire itself (not through the pulse protocol): take them from there. Streams that a
    // server module made have no client, and stay without a process.
    if (std::any_of(streams.streams.begin(), streams.streams.end(),
                    [](const auto& s) { return s.pid.empty() && s.client != PA_INVALID_INDEX; })) {
        ClientList clients(c.get());
        if (!c->run(clients, impl_->timeout,
                    [&](pa_context* ctx) { return pa_context_get_client_info_list(ctx, &ClientList::add, &clients); }))
            return std::nullopt;
        for (auto& s : streams.streams) {
            const auto client = clients.clients.find(s.client);
            // What the stream says about itself wins; the client only fills gaps.
            if (!s.pid.empty() || client == clients.clients.end()) continue;
            s.pid = client->second.first;
            if (s.application.empty()) s.application = client->second.second;
        }
    }
    auto snap = impl_->snapshot(c);
    if (!snap) return std::nullopt;
    const std::vector<AudioDevice> devices = makeDevices(snap->sinks, snap->sources);
    // Matched by name because AudioDevice keeps no source index. Monitors get no entry.
    std::map<uint32_t, AudioDeviceID> deviceOfSource;
    for (const auto& s : snap->sources)
        for (const auto& d : devices)
            if (!d.sourceName.empty() && d.sourceName == s.name) deviceOfSource[s.index] = d.id;

    const int64_t self = getpid();
    std::vector<InputProcess> processes;
    for (const auto& s : streams.streams) {
        // Streams made by the server itself (a remapped source reading its master) have no process.
        const auto pid = parsePid(s.pid);
        if (!pid || *pid == self || s.corked) continue;
        // A linear search keeps processes in the order their first stream was listed.
        auto it = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == *pid; });
        if (it == processes.end()) {
            processes.push_back({*pid, s.application, {}});
            // push_back may have invalidated `it`, so it is set again.
            it = processes.end() - 1;
        }
        if (it->applicationName.empty()) it->applicationName = s.application;
        // A program that records only a monitor is still reported, with an empty device list.
        if (auto d = deviceOfSource.find(s.source); d != deviceOfSource.end()) {
            // Lists a device once per process: streams on sources 2, 2 and 4 give 0x80000003 and
            // 0x80000005.
            if (std::find(it->devices.begin(), it->devices.end(), d->second) == it->devices.end())
                it->devices.push_back(d->second);
        }
    }
    return processes;
}

std::optional<uint32_t> AudioDevices::loadModule(std::string_view name, std::string_view argument) {
    auto c = impl_->connect();
    if (!c) return std::nullopt;
    // A string_view need not end in a null character, which the C call requires.
    const std::string n(name), a(argument);
    IndexResult result(c.get());
    if (!c->run(result, impl_->timeout, [&](pa_context* ctx) {
            return pa_context_load_module(ctx, n.c_str(), a.c_str(), &IndexResult::got, &result);
        }))
        return std::nullopt;
    // Reached only with a valid index. The nullopt above also covers a timeout, where cancelling
    // drops the answer but does not undo the request.
    return result.index;
}

// False covers an unreachable server, a timeout and a refusal alike.
bool AudioDevices::unloadModule(uint32_t index) {
    auto c = impl_->connect();
    if (!c) return false;
    SuccessResult result(c.get());
    return c->run(result, impl_->timeout,
                  [&](pa_context* ctx) { return pa_context_unload_module(ctx, index, &SuccessResult::got, &result); });
}

}  // namespace vantorelle
