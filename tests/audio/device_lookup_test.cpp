/*
 * These tests check how AudioService finds devices by UID or by name and direction, and how it
 * lists the programs recording from a device. They run against the devices that the
 * VirtualMicrophoneTest fixture provides, and add inputs through ScopedInput where a test needs
 * more. Recording programs are started as Recorder or PausedRecorder objects, or as a stream
 * inside the test process. A test that expects programs in a list first waits until their streams
 * are running, because the list reflects what the server knows at that moment.
 */
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::eventually;
using testing::Recorder;
using testing::ScopedInput;

class DeviceLookup : public testing::VirtualMicrophoneTest {};

TEST_F(DeviceLookup, FindsDevicesByUid) {
    const auto virtualMicrophone = AudioService::deviceID(QString(kDriverDeviceUID));
    ASSERT_TRUE(virtualMicrophone);
    EXPECT_EQ(AudioService::deviceName(*virtualMicrophone), QString("Vantorelle Microphone"));
    const auto microphone = AudioService::deviceID(QString("test_microphone"));
    ASSERT_TRUE(microphone);
    EXPECT_EQ(AudioService::deviceName(*microphone), QString("Microphone"));
    EXPECT_FALSE(AudioService::deviceID(QString("No_Such_UID")));
    // The id 0 stands for no device, so the result must be empty.
    EXPECT_FALSE(AudioService::deviceName(0));

    // Checks membership rather than the whole list, since other devices such as the speaker exist
    // too.
    const auto all = AudioService::allDeviceIDs();
    for (auto id : {*virtualMicrophone, *microphone}) EXPECT_NE(std::find(all.begin(), all.end(), id), all.end());
}

TEST_F(DeviceLookup, FindsDevicesByNameOnlyWithChannelsOnThatSide) {
    // value() throws when a device is missing, so the test stops here instead of comparing the
    // cases below with empty ids.
    const auto speaker = AudioService::deviceID(QString("test_speaker")).value();
    const auto microphone = AudioService::deviceID(QString("test_microphone")).value();
    const auto virtualMicrophone = AudioService::deviceID(QString(kDriverDeviceUID)).value();
    struct Case {
        const char* name;
        AudioScope scope;
        std::optional<AudioDeviceID> found;
    };
    // "Microphone" is also part of the virtual microphone's name, so that row passes only if the
    // exact name wins. "Vantorelle" and "vantorelle" are partial names and must match in either
    // case.
    const Case cases[] = {
        {"Speaker", AudioScope::output, speaker},
        {"Speaker", AudioScope::input, std::nullopt},  // its monitor is no microphone
        {"Microphone", AudioScope::input, microphone},
        {"Vantorelle", AudioScope::output, virtualMicrophone},  // found by the product word through its output side
        {"vantorelle", AudioScope::input, virtualMicrophone},
        {"Nothing Like It", AudioScope::input, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.scope == AudioScope::input ? " input" : " output"));
        EXPECT_EQ(AudioService::deviceID(QString(c.name), c.scope), c.found);
    }
}

// Fault: the microphone was found again by a case-insensitive "contains", so choosing "Desk Microphone" bound
// "USB Desk Microphone" whenever that one was listed first.
TEST_F(DeviceLookup, AnExactNameWinsOverAnEarlierDeviceThatOnlyContainsIt) {
    // Created before the plain desk microphone, so that a search taking the first partial match
    // would meet this one first.
    ScopedInput usb("usb_desk_microphone", "USB Desk Microphone");
    ScopedInput desk("desk_microphone", "Desk Microphone");
    ASSERT_TRUE(usb.loaded() && desk.loaded());
    const auto usbID = AudioService::deviceID(QString("usb_desk_microphone")).value();
    const auto deskID = AudioService::deviceID(QString("desk_microphone")).value();
    struct Case {
        const char* asked;
        AudioDeviceID found;
    };
    // The first three names match one device exactly, ignoring case. "Desk Micro" is nobody's full
    // name and is contained in both, so the earlier device, the USB one, is expected.
    for (const auto& c : {Case{"Desk Microphone", deskID}, Case{"desk microphone", deskID},
                          Case{"USB Desk Microphone", usbID}, Case{"Desk Micro", usbID}}) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(AudioService::deviceID(QString(c.asked), AudioScope::input), c.found);
    }
    // Every name the input list offers is found again as that very device.
    for (const QString& name : AudioService::inputDeviceNames()) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(AudioService::deviceName(AudioService::deviceID(name, AudioScope::input).value()), name);
    }
}

TEST_F(DeviceLookup, InputNamesLeaveOutTheVirtualMicrophone) {
    // The UID lacks the product word and the name has it in capitals, so only a case-insensitive
    // check of the name can leave this input out.
    ScopedInput shouting("shouting", "VANTORELLE spare");
    ASSERT_TRUE(shouting.loaded());
    const QStringList names = AudioService::inputDeviceNames();
    EXPECT_TRUE(names.contains("Microphone"));
    EXPECT_FALSE(names.contains("Speaker"));
    for (const QString& name : names)
        EXPECT_FALSE(name.contains("vantorelle", Qt::CaseInsensitive)) << name.toStdString();
}

// Records from the virtual microphone inside this very process, as the program's own practice recorder would.
std::unique_ptr<pa_simple, void (*)(pa_simple*)> recordInThisProcess() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_simple* s = pa_simple_new(nullptr, "Vantorelle Tests", PA_STREAM_RECORD, "vantorelle_microphone", "own", &spec,
                                 nullptr, nullptr, nullptr);
    // The lambda captures nothing and so converts to the function pointer used as deleter; the
    // stream closes when the returned holder goes out of scope. A failed connection gives a null
    // holder, which the caller has to test.
    return {s, [](pa_simple* p) {
                if (p) pa_simple_free(p);
            }};
}

TEST_F(DeviceLookup, ListeningAppsAreTheOtherProgramsOnTheVirtualMicrophone) {
    // Started ahead of the Alpha recorders, so the expected order below can't come from start
    // order.
    Recorder zulu("vantorelle_microphone", "Zulu Call");
    Recorder alpha("vantorelle_microphone", "Alpha Meet");
    Recorder alphaAgain("vantorelle_microphone", "Alpha Meet");  // two processes of one app: one entry
    Recorder elsewhere("test_microphone", "Elsewhere Chat");
    // Kept alive to the end of the test: the lists below must leave out this process although it
    // is recording.
    const auto own = recordInThisProcess();
    ASSERT_TRUE(own) << "this process could not record from the virtual microphone";
    for (Recorder* r : {&zulu, &alpha, &alphaAgain, &elsewhere})
        ASSERT_TRUE(eventually([&] { return r->recording(); })) << r->pid();

    EXPECT_EQ(AudioService::listeningApps("Vantorelle"), (QStringList{"Alpha Meet", "Zulu Call"}));
    // The virtual microphone's name contains "Microphone" as well, yet its listeners must not
    // appear under this exact name.
    EXPECT_EQ(AudioService::listeningApps("Microphone"), (QStringList{"Elsewhere Chat"}));
    EXPECT_TRUE(AudioService::listeningApps("No Such Device").isEmpty());
}

// Runs corked_recorder: a program holding a paused recording stream on `source`. Kills it when the test ends.
class PausedRecorder {
public:
    // Blocks until the child reports its stream or exits. Any failure leaves ready_ false, which
    // the test must check.
    PausedRecorder(const std::string& source, const std::string& name) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = CORKED_RECORDER;
        std::vector<char*> argv = {program.data(), const_cast<char*>(source.c_str()), const_cast<char*>(name.c_str()),
                                   nullptr};
        // After a failed spawn the pid has no dependable value, so it is reset for the
        // destructor's check.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end before reading; otherwise a child that dies early
        // would never cause end of file and read would hang.
        close(out[1]);
        char line[8] = {};
        // Takes five bytes of "ready\n"; the zeroed eight-byte buffer keeps them terminated for
        // the comparison.
        ready_ = pid_ > 0 && read(out[0], line, 5) == 5 && std::string(line) == "ready";
        close(out[0]);
    }
    ~PausedRecorder() {
        // kill with 0 or -1 would signal the whole process group or every process it may reach.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, so it is gone before the next test starts.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same pid a second time.
    PausedRecorder(const PausedRecorder&) = delete;
    PausedRecorder& operator=(const PausedRecorder&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(DeviceLookup, AProgramWhoseRecordingIsPausedDoesNotListen) {
    PausedRecorder paused("vantorelle_microphone", "Paused Call");
    ASSERT_TRUE(paused.ready()) << "the paused recorder did not get its stream";
    // Started once the paused stream exists, so when this one is listed the other's absence can't
    // be a matter of timing.
    Recorder live("vantorelle_microphone", "Live Call");
    ASSERT_TRUE(eventually([&] { return live.recording(); }));
    EXPECT_EQ(AudioService::listeningApps("Vantorelle"), QStringList{"Live Call"});
}

// Names are whatever the programs and the server were given: quotes, backslashes, line breaks, any script. A
// decomposed name is listed composed, so the list sorts and compares the same however a program spelled it.
TEST_F(DeviceLookup, NamesWithAnyCharactersArePlainText) {
    testing::TempDir dir;
    const std::string odd = "Mic — Zoë 通話 ✓ (USB) #2 & <b>";
    ScopedInput input("odd_microphone", odd);
    ASSERT_TRUE(input.loaded());
    EXPECT_TRUE(AudioService::inputDeviceNames().contains(QString::fromStdString(odd)));
    EXPECT_EQ(AudioService::deviceName(AudioService::deviceID(QString::fromStdString(odd), AudioScope::input).value()),
              QString::fromStdString(odd));

    // Declared after dir and so destroyed before it, while the directory for native.wav still
    // exists.
    std::vector<std::unique_ptr<Recorder>> apps;
    // The third name spells é as e plus U+0301; the expected list has the single composed
    // character.
    for (const char* name : {"\"Quoted\" 'Call' \\ back", "two\nlines", "Zoe\u0301 Meet", "通話アプリ ✓"})
        apps.push_back(std::make_unique<Recorder>("vantorelle_microphone", name));
    QStringList expected = {"\"Quoted\" 'Call' \\ back", "two\nlines", "Zoé Meet", "通話アプリ ✓"};
    // A program that speaks PipeWire itself rather than the pulse protocol.
    if (testing::testSoundServerKind() == "pipewire") {
        apps.push_back(std::make_unique<Recorder>(
            std::vector<std::string>{"pw-record", "--target", "vantorelle_microphone", "-P",
                                     "{ application.name = \"Native Call ✓\" }", (dir / "native.wav").string()}));
        expected.append("Native Call ✓");
    }
    for (const auto& app : apps) ASSERT_TRUE(eventually([&] { return app->recording(); })) << app->pid();
    // The list comparison depends on order, which here is by code point: the quote (U+0022) comes
    // first, then N, Z, lowercase t and 通. Comparing UCS-4 avoids surrogate pairs, which would
    // sort characters above U+FFFF too early.
    std::sort(expected.begin(), expected.end(),
              [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    EXPECT_EQ(AudioService::listeningApps("Vantorelle"), expected);
}

TEST_F(DeviceLookup, AProgramWithoutANameIsListedByItsProcessId) {
    Recorder nameless("vantorelle_microphone", "");
    ASSERT_TRUE(eventually([&] { return nameless.recording(); }));
    // With pid 4321 the expected entry is "App 4321".
    EXPECT_EQ(AudioService::listeningApps("Vantorelle"), QStringList{QString("App %1").arg(nameless.pid())});
}

}  // namespace
}  // namespace vantorelle
