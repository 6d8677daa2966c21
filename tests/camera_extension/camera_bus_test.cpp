// The camera bus in one process: the extension's real provider served on a socket in a private folder, reached by
// the application's client, by call-app readers, and by hand-made peers that misbehave.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "camera_extension/camera_provider_source.h"
#include "camera_extension/camera_sink_stream_source.h"
#include "camera_extension/camera_stream_source.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_bus_server.h"
#include "platform/camera/camera_bus_wire.h"
#include "tests/camera_extension/camera_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/numbered_frame.h"

namespace vantorelle::camera {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs the provider, its service and a client in one process. The tests drive the device source by
// hand through shown, so they can see what a call app would receive without waiting for the
// source's timer.
class CameraBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Both folders are made before the service starts, since its socket is bound inside the
        // first one.
        ASSERT_TRUE(ensureCameraBusFolder());
        ASSERT_TRUE(ensurePrivateFolder(extensionHomePath()));
        service = ExtensionService::start(providerSource->provider(), {.socketPath = cameraBusSocketPath(),
                                                                       .identity = {"test", "00", ::getpid()},
                                                                       .onStopRequested = {},
                                                                       .allowedUid = ::geteuid()});
    }
    void TearDown() override {
        // The service goes first, so that no client can start the source again after its timer has
        // been cancelled.
        service.reset();
        camera()->cancelTimer();
    }
    std::shared_ptr<CameraDeviceSource> camera() { return providerSource->deviceSource(); }

    // What the device source would send now.
    std::shared_ptr<PixelBuffer> shown() {
        // Collects what the source stream sends during one tick made by hand, and takes the first
        // frame. Each call is therefore a fresh look at the source's current picture and moves it
        // on by one tick.
        SentFrames sent{camera()->sourceStream()->stream()};
        camera()->tick();
        return sent.at(0).image;
    }
    // The number of the application frame the device source would send now, if any.
    std::optional<uint32_t> shownNumber() {
        const auto image = shown();
        if (!image) return std::nullopt;
        return readFrameNumber(image->data(), image->bytesPerRow());
    }
    // Frames cross from the sink to the device source on other threads, so one look is not enough.
    // It makes up to 400 tries 5 ms apart, about two seconds, and an empty number never compares
    // equal.
    bool waitUntilShown(uint32_t number) {
        for (int i = 0; i < 400; ++i) {
            if (shownNumber() == number) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The order of these members matters: the folder comes first, then the variables pointing into
    // it, and only then the provider and the client, which are made with the private paths in
    // force. Destruction runs the other way round.
    TempDir dir;
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    std::shared_ptr<CameraProviderSource> providerSource = CameraProviderSource::create();
    std::unique_ptr<ExtensionService> service;
    CameraBusClient bus;
};

std::vector<uint8_t> numberedFrame(uint32_t number) {
    std::vector<uint8_t> pixels(kFrameBytes);
    drawNumberedFrame(pixels.data(), kFrameBytesPerRow, number);
    return pixels;
}

// The view only borrows the vector's bytes. Passing a temporary works inside a single enqueue
// call, because the temporary lives until the end of that full expression; a view kept longer
// would dangle.
FrameView viewOf(const std::vector<uint8_t>& pixels) {
    return {.data = pixels.data(),
            .width = kFrameWidth,
            .height = kFrameHeight,
            .bytesPerRow = kFrameBytesPerRow,
            .pixelFormat = kPixelFormatBGRA,
            .presentation = {},
            .duration = {}};
}

TEST_F(CameraBus, TheApplicationFindsTheCameraItsStreamsInOrderAndTheirAnswers) {
    const auto identity = bus.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id, "test");
    const auto found = findVirtualCamera(bus);
    ASSERT_TRUE(found);
    EXPECT_EQ(bus.devices(), std::vector<ObjectID>{found->device});
    EXPECT_EQ(bus.deviceUID(found->device), std::string(kDeviceUID));
    const ObjectID source = camera()->sourceStream()->stream()->objectID();
    const ObjectID sink = camera()->sinkStream()->stream()->objectID();
    // The order is part of the contract: the source comes first and the sink second, and the tests
    // below take streams[1] as the sink.
    EXPECT_EQ(found->streams, (std::vector<ObjectID>{source, sink}));

    for (ObjectID stream : found->streams) EXPECT_EQ(bus.formats(stream), std::vector<StreamFormat>{kStreamFormat});
    EXPECT_EQ(bus.properties(bus.providerID(), {std::string(kPropertyProviderManufacturer)}),
              (PropertyAnswers{{std::string(kPropertyProviderManufacturer), std::string("Quorvan Durezu")}}));
    EXPECT_EQ(bus.availableProperties(sink), sinkAvailableProperties());
    EXPECT_EQ(bus.properties(sink, sinkAvailableProperties()), sinkStreamPropertyAnswers(sinkAvailableProperties()));
    EXPECT_TRUE(bus.properties(found->device, {}).empty());
    // The write is acknowledged but has no effect: the next check still reads the original model
    // name.
    EXPECT_TRUE(bus.setProperties(found->device, {{std::string(kPropertyDeviceModel), std::string("Other")}}));
    EXPECT_EQ(bus.properties(found->device, {std::string(kPropertyDeviceModel)}).at(std::string(kPropertyDeviceModel)),
              PropertyValue(std::string("Vantorelle Camera")));

    // Numbers that name nothing give nothing.
    EXPECT_FALSE(bus.deviceUID(sink));
    EXPECT_TRUE(bus.deviceStreams(source).empty());
    // An unknown object, a source without a queue and a wrong device are answered as refusals,
    // which the client turns into empty results.
    EXPECT_TRUE(bus.properties(99999, {std::string(kPropertyDeviceModel)}).empty());
    EXPECT_FALSE(bus.copySinkQueue(source).queue) << "the source stream has no queue";
    EXPECT_FALSE(bus.startStream(found->device + 1000, sink));
    EXPECT_TRUE(bus.connected()) << "a refused request is not a broken connection";
}

TEST_F(CameraBus, FramesEnqueuedIntoTheSinkReachTheDeviceSourceNewestLast) {
    const auto found = findVirtualCamera(bus);
    ASSERT_TRUE(found);
    auto copied = bus.copySinkQueue(found->streams[1]);
    ASSERT_TRUE(copied.queue) << copied.status;
    EXPECT_EQ(copied.queue->capacity(), 8);
    // Nothing drains the queue before the sink starts: it fills and then refuses.
    for (uint32_t n = 1; n <= 8; ++n) ASSERT_TRUE(copied.queue->enqueue(viewOf(numberedFrame(n))));
    // Eight frames fill the eight slots, so the ninth is turned away and not written over an older
    // one.
    EXPECT_EQ(copied.queue->count(), 8);
    EXPECT_FALSE(copied.queue->enqueue(viewOf(numberedFrame(9))));
    // Filling the queue is not enough to change the picture: until the sink is started, the device
    // source still sends its placeholder.
    EXPECT_EQ(shown(), camera()->placeholderBuffer());

    ASSERT_TRUE(bus.startStream(found->device, found->streams[1]));
    // Frames 1 to 7 may pass unseen, as the source holds on to the newest only; the count of 0
    // afterwards shows that their slots were given back as well.
    EXPECT_TRUE(waitUntilShown(8)) << "every slot consumed, the newest kept";
    EXPECT_EQ(copied.queue->count(), 0);
    // This is the ninth frame accepted by a queue of eight, so it has to land in a slot that was
    // used before.
    ASSERT_TRUE(copied.queue->enqueue(viewOf(numberedFrame(42))));
    EXPECT_TRUE(waitUntilShown(42)) << "slots are reused";
    EXPECT_TRUE(copied.queue->connected());
}

TEST_F(CameraBus, SlotHeadersThatAreNotOurFrameAreDroppedAndTheLoopGoesOn) {
    // Speaks the wire format without the client, so that the test holds the sink's memory itself
    // and can write slot headers that the client's own enqueue would not produce.
    RawBusConnection raw(cameraBusSocketPath());
    const auto ids = findCameraIDs(raw);
    ASSERT_TRUE(ids);
    UniqueFd fd;
    ASSERT_TRUE(raw.call({.op = BusOp::copySinkQueue, .object = ids->sink}, &fd));
    auto queue = SharedMemory::adopt(std::move(fd), SinkQueueLayout::kBytes, true);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(raw.call({.op = BusOp::startStream, .object = ids->sink, .device = ids->device})->ok);

    // The one header the sink accepts: 1280 pixels of 4 bytes make rows of 5120. Each case below
    // changes a single field of a copy, so a drop can be put down to that field.
    const SlotHeader good{.sequence = 0,
                          .width = 1280,
                          .height = 720,
                          .bytesPerRow = 5120,
                          .pixelFormat = kPixelFormatBGRA,
                          .presentationValue = 0,
                          .presentationTimescale = 0,
                          .durationTimescale = 0,
                          .durationValue = 0,
                          .hostTimeNs = 0,
                          .reserved = {}};
    struct Case {
        const char* name;
        void (*forge)(SlotHeader&);
    };
    // The row lengths sit close to the limit on both sides. 5116 is one pixel short of a row,
    // while 5128 is 8 bytes too long, which over 720 rows needs 5760 bytes more than a frame has.
    // The last one multiplied by the height no longer fits 32 bits.
    const Case cases[] = {
        {"narrower", [](SlotHeader& h) { h.width = 640; }},
        {"taller", [](SlotHeader& h) { h.height = 1080; }},
        {"another format", [](SlotHeader& h) { h.pixelFormat = 0x32315659; }},
        {"rows shorter than a row of pixels", [](SlotHeader& h) { h.bytesPerRow = 5116; }},
        {"rows that run past the slot", [](SlotHeader& h) { h.bytesPerRow = 5128; }},
        {"rows far past the slot", [](SlotHeader& h) { h.bytesPerRow = 0xffffffffu; }},
    };
    uint64_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlotHeader forged = good;
        c.forge(forged);
        // The pixels are a proper numbered picture, so if the header were accepted, shown would
        // differ from the placeholder. They are written before forgeSinkSlot, since the sink may
        // take the slot from then on.
        drawNumberedFrame(queue->data() + SinkQueueLayout::slotOffset(index) + kSlotDataOffset, 5120, 1000 + index);
        forgeSinkSlot(*queue, index, forged);
        // Raised before the wait, index is now the number of slots handed over so far: after the
        // first case the sink has to have consumed 1.
        ++index;
        for (int i = 0; i < 400 && sinkConsumed(*queue) < index; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sinkConsumed(*queue), index) << "the slot is given back";
        busWorkQueue().sync([] {});  // the answer for that slot has been handed on
        EXPECT_EQ(shown(), camera()->placeholderBuffer()) << "and nothing from it is shown";
    }
    // The loop still runs: a good slot after them all is taken.
    drawNumberedFrame(queue->data() + SinkQueueLayout::slotOffset(index) + kSlotDataOffset, 5120, 7);
    // Index is 6 here, one past the six forged slots, and the header is the unchanged good one.
    forgeSinkSlot(*queue, index, good);
    EXPECT_TRUE(waitUntilShown(7));
}

TEST_F(CameraBus, ABadMessageClosesOnlyItsOwnConnection) {
    // Correctly framed and valid JSON, so the operation's name is the only thing to object to.
    const std::string unknownOp = frameMessage(R"({"op":"format_disk"})");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The explicit length of 4 keeps the zero bytes in the first entry, where a plain C string
    // would end at the first of them. The object number 4294967296 is one more than the largest
    // that fits 32 bits.
    const Case cases[] = {
        {"length over the cap", std::string("\x01\x00\x01\x00", 4) + "{}"},
        {"zero length", std::string(4, '\0')},
        {"not JSON", frameMessage("{\"op\":")},
        {"JSON of another shape", frameMessage("[1,2,3]")},
        {"unknown operation", unknownOp},
        {"object number past 32 bits", frameMessage(R"({"op":"device_uid","object":4294967296})")},
        {"too many keys", frameMessage(R"({"op":"properties","object":1,"keys":[)" +
                                       [] {
                                           std::string keys;
                                           // Builds 65 quoted names, "k0" to "k64", with a comma
                                           // before all but the first. The result is valid JSON,
                                           // so only the number of keys is at fault.
                                           for (int i = 0; i < 65; ++i)
                                               keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
                                           return keys;
                                       }() +
                                       "]}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a connection of its own, while bus is the same client throughout and has
        // to be answered after every one of them.
        RawBusConnection bad(cameraBusSocketPath());
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.sendBytes(c.bytes));
        EXPECT_TRUE(bad.closedByPeer(std::chrono::seconds(2)));
        EXPECT_TRUE(bus.identity()) << "everyone else is still served";
    }

    // A peer that hands the extension a descriptor is not one of ours either.
    RawBusConnection sender(cameraBusSocketPath());
    // The request itself is a valid hello, so the descriptor sent along with it is the only reason
    // to close.
    const std::string message = frameMessage(encodeRequest({.op = BusOp::hello}));
    // Any open descriptor would do. The kernel gives the receiver its own reference, so this copy
    // can be closed as soon as sendmsg has returned.
    int passed = ::dup(1);
    iovec io{const_cast<char*>(message.data()), message.size()};
    // Aligned because the macros below treat the start of the buffer as a cmsghdr. CMSG_SPACE
    // counts the padding after the data and sizes the buffer; CMSG_LEN leaves it out and goes into
    // the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed, sizeof(int));
    // With MSG_NOSIGNAL a connection that is already closed gives an error here, where SIGPIPE
    // would end the whole test program.
    ASSERT_GT(::sendmsg(sender.fd(), &header, MSG_NOSIGNAL), 0);
    ::close(passed);
    EXPECT_TRUE(sender.closedByPeer(std::chrono::seconds(2)));
    EXPECT_TRUE(bus.identity());
}

TEST_F(CameraBus, PeersOfAnotherUserAreRefused) {
    const auto socket = dir / "run" / "other.sock";
    // Allowing the next user id makes this process itself the foreign user, so the test needs no
    // second account.
    auto strict = ExtensionService::start(providerSource->provider(), {.socketPath = socket,
                                                                       .identity = {"strict", "00", ::getpid()},
                                                                       .onStopRequested = {},
                                                                       .allowedUid = ::geteuid() + 1});
    RawBusConnection peer(socket);
    // Connecting still succeeds, since a listening socket takes the connection before the service
    // has looked at the peer. The refusal shows only as the close that follows.
    ASSERT_TRUE(peer.connected());
    EXPECT_TRUE(peer.closedByPeer(std::chrono::seconds(2)));
    EXPECT_FALSE(CameraBusClient(socket).identity());
}

TEST_F(CameraBus, TheSinkStopsWhenTheApplicationsConnectionClosesAndTheQueueSeesTheExtensionGo) {
    // Held by pointer so the test can end this client in the middle, while bus stays as the second
    // client for the later part.
    auto app = std::make_unique<CameraBusClient>();
    const auto found = findVirtualCamera(*app);
    ASSERT_TRUE(found);
    auto copied = app->copySinkQueue(found->streams[1]);
    ASSERT_TRUE(copied.queue);
    ASSERT_TRUE(app->startStream(found->device, found->streams[1]));
    EXPECT_TRUE(camera()->sinkStream()->consuming());
    // The queue shares the connection: the application is gone once both are.
    app.reset();
    copied.queue.reset();
    // The service learns of the close on its own thread, so this polls for up to about a second.
    for (int i = 0; i < 200 && camera()->sinkStream()->consuming(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(camera()->sinkStream()->consuming());

    auto again = bus.copySinkQueue(found->streams[1]);
    ASSERT_TRUE(again.queue);
    EXPECT_TRUE(again.queue->connected());
    // Only the service is reset, not the client or the queue, so connected has to find out from
    // the closed connection.
    service.reset();  // the extension goes away
    EXPECT_FALSE(again.queue->connected()) << "the queue tells its writer the sink is gone";
}

TEST_F(CameraBus, TheSinkBelongsToTheProgramThatStartedItUntilItsConnectionCloses) {
    // The first client to start the sink owns it. Copying a queue stays open to others, but a
    // queue whose client did not start the sink is not read.
    auto app = std::make_unique<CameraBusClient>();
    const auto found = findVirtualCamera(*app);
    ASSERT_TRUE(found);
    auto ours = app->copySinkQueue(found->streams[1]);
    ASSERT_TRUE(ours.queue);
    ASSERT_TRUE(app->startStream(found->device, found->streams[1]));

    // Another program of the same user gets a queue but cannot start the sink, so its pictures never reach call apps
    // and the application's queue stays the one consumed.
    CameraBusClient intruder;
    auto theirs = intruder.copySinkQueue(found->streams[1]);
    ASSERT_TRUE(theirs.queue);
    EXPECT_FALSE(intruder.startStream(found->device, found->streams[1]));
    // The enqueue succeeds because it only writes into that client's own memory; whether anyone
    // reads it is settled by who started the sink.
    ASSERT_TRUE(theirs.queue->enqueue(viewOf(numberedFrame(666))));
    ASSERT_TRUE(ours.queue->enqueue(viewOf(numberedFrame(7))));
    EXPECT_TRUE(waitUntilShown(7));
    ASSERT_TRUE(ours.queue->enqueue(viewOf(numberedFrame(8))));
    EXPECT_TRUE(waitUntilShown(8));
    // Checked after two frames of the owner have come through, so the sink was running and had its
    // chance to take this one.
    EXPECT_EQ(theirs.queue->count(), 1) << "nothing took the intruder's frame";

    // Once the application's connection has closed, the sink is free for the next one to start.
    app.reset();
    // Both have to go: the queue shares the client's connection, and while it is held the sink
    // still belongs to the first client.
    ours.queue.reset();
    for (int i = 0; i < 200 && camera()->sinkStream()->consuming(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(intruder.startStream(found->device, found->streams[1]));
}

TEST_F(CameraBus, ReadersOfTheFrameRingCannotWriteThroughItsDescriptor) {
    CameraSourceReader reader;
    ASSERT_TRUE(reader.start());
    // Taken from the provider directly, after a reader has started, so the test works on the same
    // memory that readers are given.
    const auto ring = camera()->sourceStream()->stream()->frameRing();
    ASSERT_TRUE(ring);
    // What a reader holds, reopened the way a hostile one would: writable by its mode, yet no way in.
    const std::string self = "/proc/self/fd/" + std::to_string(ring->fd());
    // Opening the /proc entry makes a new open file description with its own access mode, so
    // read-only access on the original descriptor would not be enough. The open is expected to
    // work; the seals on the memory have to do the refusing.
    UniqueFd reopened(::open(self.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(reopened);
    // Cleared so that the EPERM checked below comes from this mmap and not from an earlier call.
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, FrameRingLayout::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, reopened.get(), 0),
              MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    const uint64_t poison = ~uint64_t(0);
    EXPECT_EQ(::pwrite(reopened.get(), &poison, sizeof poison, FrameRingLayout::kLatestOffset), -1);
    EXPECT_EQ(::fcntl(reopened.get(), F_ADD_SEALS, F_SEAL_WRITE), -1) << "its seals can no longer change";
    // Reading through the same descriptor still works, so the seals keep out writers without
    // shutting out readers.
    void* readable = ::mmap(nullptr, FrameRingLayout::kBytes, PROT_READ, MAP_SHARED, reopened.get(), 0);
    EXPECT_NE(readable, MAP_FAILED);
    if (readable != MAP_FAILED) ::munmap(readable, FrameRingLayout::kBytes);
}

TEST_F(CameraBus, TheFirstReadersStartIsTheSourcesStartAndTheLastOnesStopItsStop) {
    const auto marker = clientActiveMarkerPath();
    CameraSourceReader first, second;
    ASSERT_TRUE(first.start());
    // While at least one reader is active the marker file exists and holds the single byte 1.
    EXPECT_EQ(readFile(marker), std::string(1, '\x01'));
    CameraFrame frame;
    ASSERT_TRUE(first.read(frame, std::chrono::seconds(2)));
    // No application has sent a frame, so a reader gets the placeholder, and not silence.
    EXPECT_TRUE(isPlaceholderFrame(frame.pixels.data(), frame.bytesPerRow));
    EXPECT_EQ(frame.duration, kFrameDuration);
    EXPECT_EQ(frame.hostTimeNs, uint64_t(frame.presentation.value));

    ASSERT_TRUE(second.start());
    first.stop();
    // One of two readers has left, so both the marker and the timer have to remain. They go only
    // with the last stop below.
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(camera()->timerRunning());
    // A larger number from the second reader shows that frames were still being made after the
    // first one stopped.
    const uint64_t before = frame.sequence;
    ASSERT_TRUE(second.read(frame, std::chrono::seconds(2)));
    EXPECT_GT(frame.sequence, before);
    second.stop();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(camera()->timerRunning());
}

// A listener that answers the way a broken or impostor extension might.
class FakeExtension {
public:
    enum class Answer { silence, sinkMemoryOfTheWrongSize, unsealedSinkMemory, lateButWell };
    // The socket is bound and listening before the thread starts, so a client created right after
    // the constructor can connect at once. The thread takes one connection only.
    FakeExtension(const std::filesystem::path& socket, Answer answer) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.get(), 4);
        thread_ = std::thread([this, answer] {
            UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
            MessageReader reader;
            std::string body;
            std::vector<UniqueFd> fds;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!done_ && receiveMessage(peer.get(), reader, body, fds, deadline)) {
                // The request is read and left unanswered, and the peer stays open until the
                // destructor. The client therefore meets silence and not a closed connection.
                if (answer == Answer::silence) continue;
                if (answer == Answer::lateButWell) {
                    // A healthy extension whose reply a loaded machine held back.
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    sendMessage(peer.get(), encodeReply({.ok = true}), -1,
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
                    continue;
                }
                // The unsealed memory has exactly the right size, so the missing seals are the
                // only reason left to refuse it.
                const size_t size = answer == Answer::unsealedSinkMemory ? SinkQueueLayout::kBytes : 4096;
                UniqueFd memory(::memfd_create("fake", MFD_CLOEXEC));
                // A new memfd is empty, so its size has to be set before it is sent. The named
                // variable takes the result of a call whose return value the compiler may insist
                // on.
                [[maybe_unused]] int ignored = ::ftruncate(memory.get(), off_t(size));
                sendMessage(peer.get(), encodeReply({.ok = true}), memory.get(), deadline);
            }
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    ~FakeExtension() {
        // The flag is set before anything else so that the thread's loops can end. The shutdown
        // wakes an accept that no client has reached, and the join comes last because the thread
        // uses both members.
        done_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    UniqueFd listener_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(CameraBus, TheClientMapsNoSharedMemoryOfTheWrongSizeOrWithoutSeals) {
    for (auto answer : {FakeExtension::Answer::sinkMemoryOfTheWrongSize, FakeExtension::Answer::unsealedSinkMemory}) {
        SCOPED_TRACE(int(answer));
        const auto socket = dir / "run" / ("fake" + std::to_string(int(answer)));
        FakeExtension fake(socket, answer);
        // Declared after the fake and so destroyed before it: closing the client's connection ends
        // the fake's read, and the fake's destructor does not have to sit out the deadline.
        CameraBusClient client(socket);
        const auto copied = client.copySinkQueue(1);
        EXPECT_FALSE(copied.queue);
        // Memory that fails the check is reported as a bad message, although the reply itself said
        // ok.
        EXPECT_EQ(copied.status, EBADMSG);
    }
}

TEST_F(CameraBus, ASilentExtensionDoesNotHoldTheCaller) {
    const auto socket = dir / "run" / "silent";
    FakeExtension fake(socket, FakeExtension::Answer::silence);
    CameraBusClient client(socket);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.devices().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a call gives up, never hangs";
    // Unlike a refusal, which leaves the connection usable, a reply that does not come in time
    // makes the client give the connection up.
    EXPECT_FALSE(client.connected());
}

// Under load a live extension's reply can come a quarter of a second late: that is an answer, not an extension gone.
TEST_F(CameraBus, AReplyALoadedMachineHeldBackIsStillHeard) {
    const auto socket = dir / "run" / "late";
    FakeExtension fake(socket, FakeExtension::Answer::lateButWell);
    CameraBusClient client(socket);
    // This call needs nothing from the reply but ok, which is all the fake sends. The 250 ms delay
    // therefore has to lie within the client's patience.
    EXPECT_TRUE(client.setProperties(1, {}));
    EXPECT_TRUE(client.connected());
}

// ---- the wire and the shared memory, piece by piece ----

TEST(CameraBusWire, RequestsAndRepliesSurviveTheRoundTrip) {
    // The object number is the largest that 32 bits hold, and the values cover an integer, a
    // string and a media time. Comparing whole structures means a field lost by either encoder or
    // parser shows up as a difference.
    const BusRequest request{.op = BusOp::setProperties,
                             .object = 4294967295u,
                             .device = 3,
                             .keys = {"a", "b"},
                             .values = {{"n", int64_t(-5)}, {"t", std::string("x")}, {"d", MediaTime{1, 30}}}};
    EXPECT_EQ(parseRequest(encodeRequest(request)), request);
    const BusReply reply{.ok = false,
                         .status = -2,
                         .ids = {1, 2},
                         .text = "uid",
                         .keys = {"k"},
                         .values = {{"k", int64_t(8)}},
                         .formats = {kStreamFormat},
                         .identity = BusIdentity{"id", "ab", 42}};
    EXPECT_EQ(parseReply(encodeReply(reply)), reply);
    // After the first few, each entry has a valid operation and one thing wrong with it: a
    // negative object, empty keys, a list as a value, a negative timescale. One bad part has to
    // sink the whole request.
    for (const char* bad :
         {"", "{}", "null", R"({"op":7})", R"({"op":"hello","object":-1})", R"({"op":"hello","keys":["",""]})",
          R"({"op":"hello","values":{"k":[1]}})", R"({"op":"hello","values":{"k":{"value":1,"timescale":-30}}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseRequest(bad));
    }
    EXPECT_FALSE(parseReply(R"({"ok":true,"ids":[-1]})"));
    EXPECT_FALSE(parseReply(R"({"ok":true,"identity":{"id":"x"}})"));
}

TEST(CameraBusWire, MessagesAreCutFromAByteStreamAndOversizedLengthsRefused) {
    MessageReader reader;
    std::string body;
    const std::string two = frameMessage("first") + frameMessage("second");
    // A message is a 4-byte length and its body, so "first" takes 9 bytes. Six bytes fed one at a
    // time hold the length and "fi", which is not yet a message.
    for (char byte : two.substr(0, 6)) reader.append(&byte, 1);
    EXPECT_EQ(reader.next(body), MessageReader::Result::incomplete);
    // This delivers the rest of the first message together with the whole second one, so the
    // reader has to keep what follows a message and give it out on the next call.
    reader.append(two.data() + 6, two.size() - 6);
    ASSERT_EQ(reader.next(body), MessageReader::Result::message);
    EXPECT_EQ(body, "first");
    ASSERT_EQ(reader.next(body), MessageReader::Result::message);
    EXPECT_EQ(body, "second");
    EXPECT_EQ(reader.next(body), MessageReader::Result::incomplete);

    // The cap itself is still allowed: a body of exactly kMaxMessageBytes passes, and one byte
    // more is refused.
    const std::string atCap = frameMessage(std::string(kMaxMessageBytes, ' '));
    reader.append(atCap.data(), atCap.size());
    EXPECT_EQ(reader.next(body), MessageReader::Result::message);
    const std::string overCap = frameMessage(std::string(kMaxMessageBytes + 1, ' '));
    reader.append(overCap.data(), 4);  // the length alone condemns it
    EXPECT_EQ(reader.next(body), MessageReader::Result::bad);
}

TEST(CameraFrames, CountersFromAnotherProcessAreClamped) {
    struct Case {
        uint64_t produced, consumed;
        int count;
    };
    // The expected counts are those of produced minus consumed, wrapped at 64 bits, read as signed
    // and held between 0 and 8. So 2 and 5 give -3 and count as 0, UINT64_MAX and 0 give -1 and
    // also count as 0, while 0 and UINT64_MAX wrap round to 1.
    for (auto c : {Case{0, 0, 0},
                   {5, 2, 3},
                   {10, 2, 8},
                   {8, 0, 8},
                   {9, 0, 8},
                   {2, 5, 0},
                   {UINT64_MAX, 0, 0},
                   {0, UINT64_MAX, 1},
                   {1000, 0, 8}}) {
        SCOPED_TRACE(std::to_string(c.produced) + " " + std::to_string(c.consumed));
        EXPECT_EQ(clampedCount(c.produced, c.consumed, 8), c.count);
    }
}

TEST(CameraFrames, ReceivedMemoryIsMappedOnlyAtItsSizeAndSealed) {
    auto made = SharedMemory::create("test", 8192);
    ASSERT_TRUE(made);
    // Duplicates are passed because adopt takes ownership of its descriptor, and made still needs
    // its own for the later checks.
    EXPECT_TRUE(SharedMemory::adopt(UniqueFd(::dup(made->fd())), 8192, true));
    // A smaller size would fit inside the memory and is refused all the same: the size has to
    // match exactly.
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd(::dup(made->fd())), 4096, true));
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd(::dup(made->fd())), 16384, true));
    EXPECT_NE(::ftruncate(made->fd(), 4096), 0) << "sealed: no peer can shrink it under a reader";
    UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(unsealed.get(), 8192), 0);
    EXPECT_FALSE(SharedMemory::adopt(std::move(unsealed), 8192, true));
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd(), 8192, true));
}

// A frame number no writer could have reached (the largest there is) in the newest slot and the ring's header: a
// reader that took it would wait for a still larger one for ever.
TEST(CameraFrames, APoisonedFrameNumberNeverFreezesAReader) {
    auto memory = std::shared_ptr<SharedMemory>(SharedMemory::create("ring", FrameRingLayout::kBytes));
    ASSERT_TRUE(memory);
    FrameRingWriter writer(memory);
    PixelBuffer picture(kFrameWidth, kFrameHeight, kPixelFormatBGRA);
    for (int n = 1; n <= 3; ++n) writer.publish(picture, {n, 30}, kFrameDuration, uint64_t(n));
    // Writes the number to both places a reader looks: the header of the slot it maps to, and the
    // ring's latest number. The rest of the header is a valid frame, so the number is all there is
    // to reject.
    const auto poison = [&] {
        const uint64_t number = ~uint64_t(0);
        uint8_t* slot = memory->data() + FrameRingLayout::slotOffset(number);
        SlotHeader header{};
        header.sequence = number;
        header.width = kFrameWidth;
        header.height = kFrameHeight;
        header.bytesPerRow = kFrameBytesPerRow;
        header.pixelFormat = kPixelFormatBGRA;
        std::memcpy(slot, &header, sizeof header);
        std::memcpy(memory->data() + FrameRingLayout::kLatestOffset, &number, sizeof number);
    };

    FrameRingReader reader(memory);
    // This reader has its position before the false number appears, and joinedLate takes its
    // position afterwards, so both ways of meeting it are covered.
    reader.follow();
    poison();
    FrameRingReader joinedLate(memory);
    joinedLate.follow();  // starts from the poisoned number
    CameraFrame frame;
    // Nothing genuine has been published since follow, so the only right outcome is to run out of
    // time.
    EXPECT_FALSE(reader.readNext(frame, std::chrono::milliseconds(50))) << "took frame " << frame.sequence;
    for (uint64_t n = 4; n <= 6; ++n) {
        SCOPED_TRACE(n);
        // The next frame is expected to be 4 although the shared header held the false number, so
        // the writer has to count on from its own 3. Both readers read after each publish, so
        // neither can fall behind and skip one.
        writer.publish(picture, {int64_t(n), 30}, kFrameDuration, n);
        ASSERT_TRUE(reader.readNext(frame, std::chrono::milliseconds(500)));
        EXPECT_EQ(frame.sequence, n);
        ASSERT_TRUE(joinedLate.readNext(frame, std::chrono::milliseconds(500)));
        EXPECT_EQ(frame.sequence, n);
    }
}

TEST(CameraFrames, AReaderNeverKeepsAFrameOverwrittenWhileItCopied) {
    auto memory = std::shared_ptr<SharedMemory>(SharedMemory::create("ring", FrameRingLayout::kBytes));
    ASSERT_TRUE(memory);
    FrameRingWriter writer(memory);
    FrameRingReader reader(memory);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        PixelBuffer frame(kFrameWidth, kFrameHeight, kPixelFormatBGRA);
        // Each frame is one byte value throughout; a torn copy would mix two.
        for (int n = 1; n <= 400; ++n) {
            // Two frames share a byte value only when their numbers lie a multiple of 251 apart,
            // as 1 and 252 do, so a mix of neighbouring frames shows up.
            std::memset(frame.data(), n % 251, frame.size());
            writer.publish(frame, {n, 30}, kFrameDuration, uint64_t(n));
        }
        done = true;
    });
    CameraFrame frame;
    uint64_t last = 0;
    int read = 0, torn = 0;
    // Reading goes on after the producer is done until the last frame has been taken. Done is set
    // after the final publish, so once it reads true, latest no longer moves.
    while (!done || reader.latest() > last) {
        // False means there was no frame to keep this time; last is unchanged, so the next round
        // simply tries again.
        if (!reader.readNewest(last, frame)) continue;
        ++read;
        EXPECT_GT(frame.sequence, last);
        last = frame.sequence;
        const uint8_t expected = uint8_t(frame.sequence % 251);
        // Looking at every 4093rd byte takes about 900 samples from a frame, which keeps the
        // reader fast enough to race the writer. The odd step also moves through the four channels
        // of a pixel.
        for (size_t i = 0; i < frame.pixels.size(); i += 4093)
            if (frame.pixels[i] != expected) ++torn;
        // The step above need not land on the last byte, so the end of the copy is checked on its
        // own.
        EXPECT_EQ(frame.pixels.back(), expected);
        // The producer passes the frame's number as its host time, so this catches a header whose
        // fields come from two different frames.
        EXPECT_EQ(frame.hostTimeNs, frame.sequence);
    }
    producer.join();
    EXPECT_EQ(torn, 0);
    // Without at least one frame read, the check for torn copies would pass without having tested
    // anything.
    EXPECT_GT(read, 0);
    EXPECT_EQ(last, 400u) << "the newest frame is always readable once the writer rests";
}

}  // namespace
}  // namespace vantorelle::camera
