// Runs the vantorelle-engine executable as a user would, on generated full-size weights and a generated voice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/wav_file.h"
#include "tests/support/archive_writer.h"
#include "tests/support/engine_archives.h"
#include "tests/support/temp_dir.h"

// The process environment, which run() copies for the tool; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace vantorelle {
namespace {

// status is the exit code, or -1 when the tool could not be started or was ended by a signal; err
// is what it wrote to standard error.
struct ToolRun {
    int status = -1;
    std::string err;
};

// shared_ lives for the whole suite and holds what is costly to write, while dir is new for each
// test, as gtest builds one fixture object per test. A folder of archives under shared_ can be
// named as run()'s resources; data takes the place of the user's data folder, with the voices in
// it. Files a test adds to shared_ stay there for the tests after it, so they need names of their
// own.
class EngineToolTest : public ::testing::Test {
protected:
    // Full-size archives and a voice, written once for the whole suite.
    static void SetUpTestSuite() {
        shared_ = new testing::TempDir;
        testing::writeNativeArchives(*shared_ / "resources");
        testing::writeGeneratedPool(*shared_ / "data" / "Vantorelle" / "voices", "generated");
        // The same archives without the vocoder's.
        std::filesystem::create_directories(*shared_ / "novocoder");
        // Hard links save a second copy of full-size files and need both folders on one file
        // system, which shared_ gives. A link is the same file, so writing through it in place
        // would change the one in resources too.
        for (const char* f : {"encoder_weights.json", "encoder_weights.bin", "adapter.json", "adapter.bin"})
            std::filesystem::create_hard_link(*shared_ / "resources" / f, *shared_ / "novocoder" / f);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    testing::TempDir dir;

    // Runs the tool; with a `shell` line, through /bin/sh, which runs that line with the tool's command line as its
    // arguments ("$0" the tool).
    ToolRun run(std::vector<std::string> args, const std::string& resources = "resources",
                const std::string& shell = "") {
        // The tool goes in front first and the shell before it, giving /bin/sh -c line tool args;
        // sh then takes the tool as $0 and the rest as "$@".
        args.insert(args.begin(), VANTORELLE_ENGINE_TOOL);
        if (!shell.empty()) args.insert(args.begin(), {"/bin/sh", "-c", shell});
        std::vector<std::string> env = {"VANTORELLE_RESOURCES=" + (*shared_ / resources).string(),
                                        "XDG_DATA_HOME=" + (*shared_ / "data").string(), "OMP_NUM_THREADS=2"};
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            // rfind(name, 0) is 0 exactly when the entry starts with that name, so entries
            // matching none of the three are kept. A copied duplicate would otherwise stand beside
            // the value set above, and the tool might read either.
            if (s.rfind("VANTORELLE_RESOURCES=", 0) && s.rfind("XDG_DATA_HOME=", 0) && s.rfind("OMP_NUM_THREADS=", 0))
                env.push_back(s);
        }
        // These arrays point into the strings of args and env, which must therefore stay unchanged
        // until the spawn. Both end in a null pointer, as exec requires.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errPath = (dir / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard error goes to a file and not a pipe, so a long output cannot block the tool
        // while this process waits for it. O_TRUNC drops the text of an earlier run in the same
        // test.
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ToolRun r;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        std::ifstream in(errPath);
        std::stringstream s;
        s << in.rdbuf();
        r.err = s.str();
        return r;
    }

    // The FreeVC engine's archives, written on first use only: most tests of the suite do not need them.
    static void writeFreeVC() {
        // The FreeVC tests may run in another order or alone, so each calls this, and the folder's
        // existence tells whether an earlier one already did the work.
        if (!std::filesystem::exists(*shared_ / "freevc")) testing::writeFreeVCArchives(*shared_ / "freevc");
    }

    static testing::TempDir* shared_;
};

testing::TempDir* EngineToolTest::shared_ = nullptr;

// A 16-bit integer PCM file as most recorders write it.
void writePcm16(const std::filesystem::path& path, const std::vector<int16_t>& samples, uint32_t rate,
                uint16_t channels) {
    std::vector<uint8_t> b;
    // Appends the low bytes of v first, the order RIFF uses: put(16000, 4) gives 80 3E 00 00.
    const auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    // 36 counts what lies between the size field and the samples: 4 for WAVE, 24 for the fmt chunk
    // with its header, 8 for the data chunk's header. Five mono samples give data = 10 and a size
    // of 46. The 1 is the PCM format code.
    tag("RIFF"), put(36 + data, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(channels, 2), put(rate, 4);
    // Bytes per second, bytes per frame and bits per sample: 64000, 4 and 16 for stereo at 16 kHz.
    // `samples` is interleaved, so its size counts both channels.
    put(rate * channels * 2, 4), put(channels * 2u, 2), put(16, 2), tag("data"), put(data, 4);
    for (int16_t v : samples) put(static_cast<uint16_t>(v), 2);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

double energyOf(const std::vector<float>& samples) {
    double energy = 0;
    for (float v : samples) {
        // Checked for each sample because an infinite energy would still pass the callers' test
        // for more than 0.
        EXPECT_TRUE(std::isfinite(v));
        energy += double(v) * v;
    }
    return energy;
}

// Fault: convert wrote only what the stream had given when the input ended, 321 samples short of it (a whole block
// for a short recording); the whole recording comes out now, sample for sample.
TEST_F(EngineToolTest, ConvertsTheWholeRecordingWithTheNativeEngineOrTheStreamWithStream) {
    // Three whole blocks of 5120 and 1000 samples more, 16360 in all, so that the input does not
    // end where a block ends.
    const std::vector<float> input = testing::speechLikeSignal(3 * 5120 + 1000, 4);
    writeWavFloat(dir / "in.wav", input, 16000);
    const std::vector<std::string> args = {"convert",
                                           "--engine",
                                           "native",
                                           "--voice",
                                           "generated",
                                           "--in",
                                           (dir / "in.wav").string(),
                                           "--out",
                                           (dir / "out.wav").string()};
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const WavAudio whole = readWav(dir / "out.wav");
    EXPECT_EQ(whole.sampleRate, 16000);
    EXPECT_EQ(whole.channels, 1);
    ASSERT_EQ(whole.samples.size(), input.size());
    // The size would also be right if the tail were filled with silence, so the 1000 samples after
    // the third block must carry sound.
    EXPECT_GT(energyOf(std::vector<float>(whole.samples.end() - 1000, whole.samples.end())), 0.0)
        << "the input's last samples came out";

    std::vector<std::string> streamed = args;
    streamed.push_back("--stream");
    r = run(streamed);
    ASSERT_EQ(r.status, 0) << r.err;
    // Three whole blocks, 321 samples behind the input: the same samples as the start of the whole recording.
    const WavAudio stream = readWav(dir / "out.wav");
    // 15360 - 321 = 15039; the 1000 samples of the unfinished block are not in the streamed
    // result. The comparison below is exact, so both ways of converting must arrive at the same
    // floats.
    ASSERT_EQ(stream.samples.size(), 3u * 5120 - 321);
    EXPECT_EQ(stream.samples, std::vector<float>(whole.samples.begin(), whole.samples.begin() + 3 * 5120 - 321));
}

TEST_F(EngineToolTest, PassthroughWritesTheInputBackInPlace) {
    // A click at sample 8000 of 1.1 s comes out at sample 8000 of 1.1 s, in the whole recording and in the stream.
    std::vector<float> input(17600, 0.0f);
    // A single nonzero sample shows a shift of even one position. With chunks of 1000 it is the
    // first of the ninth chunk, and the input ends in a short chunk of 600.
    input[8000] = 0.9f;
    writeWavFloat(dir / "in.wav", input, 16000);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        std::vector<std::string> args = {"convert",
                                         "--engine",
                                         "passthrough",
                                         "--in",
                                         (dir / "in.wav").string(),
                                         "--out",
                                         (dir / "out.wav").string(),
                                         "--chunk",
                                         "1000"};
        if (stream) args.push_back("--stream");
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWav(dir / "out.wav").samples, input);
    }
}

TEST_F(EngineToolTest, ReadsSixteenBitRecordings) {
    // The samples are expected divided by 32768: 16384 gives 0.5 and -32768 exactly -1, while
    // 32767 stays just below 1. These quotients are exact in a float, so plain equality works.
    writePcm16(dir / "in.wav", {0, 16384, -32768, 32767, -1}, 16000, 1);
    const ToolRun r = run(
        {"convert", "--engine", "passthrough", "--in", (dir / "in.wav").string(), "--out", (dir / "out.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWav(dir / "out.wav").samples,
              (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}));
}

// Full size: the 24-layer encoder (its transformer's values zero), the adapter and the synthesizer, with the
// embedding of a user's voice from its own speaker files.
TEST_F(EngineToolTest, ConvertsWithTheFreeVCEngineAndAUserSpeakerFile) {
    writeFreeVC();
    // Voice user1 gets just this embedding of 256 values and no pool files; the fixed seed makes
    // it the same on each run.
    std::vector<float> g = testing::WeightGenerator(29).uniform(256, 1.0f);
    testing::ArchiveWriter().add("g", {256}, g).write(*shared_ / "data" / "Vantorelle" / "voices" / "user1_speaker");
    // One window holds the whole recording (each further one costs seconds here): 12160 samples and the 640 of the
    // stream's delay.
    const std::vector<float> input = testing::speechLikeSignal(12800 - 640, 4);
    writeWavFloat(dir / "in.wav", input, 16000);
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
    const ToolRun r = run({"convert", "--engine", "freevc", "--voice", "user1", "--in", in, "--out", out}, "freevc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const WavAudio converted = readWav(dir / "out.wav");
    ASSERT_EQ(converted.samples.size(), input.size());
    EXPECT_GT(energyOf(converted.samples), 0.0);
}

TEST_F(EngineToolTest, AVoiceWithoutAFreeVCEmbeddingGetsTheEngineOwnLine) {
    writeFreeVC();
    writeWavFloat(dir / "in.wav", std::vector<float>(4000, 0.1f), 16000);
    const ToolRun r = run({"convert", "--engine", "freevc", "--voice", "nobody", "--in", (dir / "in.wav").string(),
                           "--out", (dir / "out.wav").string()},
                          "freevc");
    EXPECT_NE(r.status, 0);
    // The complete text is compared, so nothing may come before or after this line. The three
    // escaped bytes are a dash in UTF-8, and the space after them ends the last hex escape.
    EXPECT_EQ(r.err,
              "vantorelle-engine: FreeVC speaker embedding for voice nobody \xE2\x80\x94 rebuild the voice to use it "
              "with FreeVC\n");
}

TEST_F(EngineToolTest, BadInputGetsOneLineAndAFailingExit) {
    // in.wav is valid, and each file after it is wrong in one way, so that the message can be
    // traced to one check. The stereo file's 4000 values make 2000 frames.
    writeWavFloat(dir / "in.wav", std::vector<float>(4000, 0.1f), 16000);
    writeWavFloat(dir / "rate.wav", std::vector<float>(4000, 0.1f), 44100);
    writePcm16(dir / "stereo.wav", std::vector<int16_t>(4000, 100), 16000, 2);
    testing::writeFile(dir / "text.wav", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    writeWavFloat(dir / "empty.wav", {}, 16000);
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
    // resources names the folder under shared_ to run with; line is the expected message without
    // the program's prefix and the newline, which the loop adds.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string resources;
        std::string line;
    };
    // The numeric cases lie just outside the limits (0, 3, 3601, 1025) or are text a lenient
    // parser would take, with a blank or a sign. The twenty-digit count does not fit in 64 bits
    // and must still get the range message. In the FreeVC case voice x has no files either, so the
    // expected line also fixes that the missing archive is reported before the missing voice.
    const Case cases[] = {
        {"missing voice",
         {"convert", "--engine", "native", "--voice", "nobody", "--in", in, "--out", out},
         "resources",
         "voice \"nobody\" not found (no pool files for it)"},
        {"missing archive",
         {"convert", "--engine", "native", "--voice", "generated", "--in", in, "--out", out},
         "novocoder",
         "model archive vocoder_weights not found in the resource folders"},
        {"missing input",
         {"convert", "--engine", "passthrough", "--in", (dir / "none.wav").string(), "--out", out},
         "resources",
         "cannot open " + (dir / "none.wav").string() + ": No such file or directory"},
        {"wrong rate",
         {"convert", "--engine", "passthrough", "--in", (dir / "rate.wav").string(), "--out", out},
         "resources",
         (dir / "rate.wav").string() + ": sample rate 44100 Hz, expected 16000 Hz"},
        {"stereo",
         {"convert", "--engine", "passthrough", "--in", (dir / "stereo.wav").string(), "--out", out},
         "resources",
         (dir / "stereo.wav").string() + ": 2 channels, expected mono"},
        {"not a wav file",
         {"convert", "--engine", "passthrough", "--in", (dir / "text.wav").string(), "--out", out},
         "resources",
         (dir / "text.wav").string() + " is not a WAV file"},
        {"freevc without its archives",
         {"convert", "--engine", "freevc", "--voice", "x", "--in", in, "--out", out},
         "resources",
         "model archive encoder_upper_weights not found in the resource folders"},
        {"zero chunk",
         {"convert", "--engine", "passthrough", "--in", in, "--out", out, "--chunk", "0"},
         "resources",
         "--chunk needs a whole number of at least 1, not \"0\""},
        // Faults: a number with a blank before it was taken, and the bench ran with any count of seconds or threads.
        {"chunk with a blank",
         {"convert", "--engine", "passthrough", "--in", in, "--out", out, "--chunk", " 1600"},
         "resources",
         "--chunk needs a whole number of at least 1, not \" 1600\""},
        {"chunk with a sign",
         {"convert", "--engine", "passthrough", "--in", in, "--out", out, "--chunk", "+1600"},
         "resources",
         "--chunk needs a whole number of at least 1, not \"+1600\""},
        {"too few seconds",
         {"bench", "--engine", "native", "--seconds", "3"},
         "resources",
         "--seconds needs a whole number from 4 to 3600, not \"3\""},
        {"too many seconds",
         {"bench", "--engine", "native", "--seconds", "3601"},
         "resources",
         "--seconds needs a whole number from 4 to 3600, not \"3601\""},
        {"too many threads",
         {"bench", "--engine", "native", "--threads", "1025"},
         "resources",
         "--threads needs a whole number from 1 to 1024, not \"1025\""},
        {"threads out of any range",
         {"bench", "--engine", "native", "--threads", "99999999999999999999"},
         "resources",
         "--threads needs a whole number from 1 to 1024, not \"99999999999999999999\""},
        // Faults: a device was read without end (/dev/zero filled the memory); an empty recording was converted into
        // an empty file; a failed last flush (a short output to /dev/full) was reported as success.
        {"a device",
         {"convert", "--engine", "passthrough", "--in", "/dev/zero", "--out", out},
         "resources",
         "/dev/zero is not a regular file"},
        {"a folder",
         {"convert", "--engine", "passthrough", "--in", dir.path().string(), "--out", out},
         "resources",
         dir.path().string() + " is not a regular file"},
        {"no audio",
         {"convert", "--engine", "passthrough", "--in", (dir / "empty.wav").string(), "--out", out},
         "resources",
         (dir / "empty.wav").string() + ": no audio"},
        {"a full disk",
         {"convert", "--engine", "passthrough", "--in", in, "--out", "/dev/full"},
         "resources",
         "cannot write /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = run(c.args, c.resources);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, "vantorelle-engine: " + c.line + "\n");
    }
}

// Fault: a file that failed to write part-way was left behind, half written, over the earlier one.
TEST_F(EngineToolTest, AFailedWriteLeavesNoPartialFile) {
    // Even at two bytes a sample, 16000 samples need 32000 bytes, well beyond the 4096 allowed
    // below.
    writeWavFloat(dir / "in.wav", std::vector<float>(16000, 0.1f), 16000);
    testing::writeFile(dir / "out.wav", std::vector<uint8_t>{'o', 'l', 'd'});
    // Files of at most 4 KB; a write beyond fails (EFBIG) instead of ending the process.
    const ToolRun r = run(
        {"convert", "--engine", "passthrough", "--in", (dir / "in.wav").string(), "--out", (dir / "out.wav").string()},
        "resources", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"");
    // exec puts the tool in the shell's place, so this is the tool's own status. A signal set to
    // be ignored stays ignored across exec, which lets the write return an error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantorelle-engine: cannot write " + (dir / "out.wav").string() + ": File too large\n");
    EXPECT_EQ(testing::readFile(dir / "out.wav"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // A temporary file used on the way must be gone too; stderr.txt comes from run().
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path().filename() == "in.wav" || entry.path().filename() == "out.wav" ||
                    entry.path().filename() == "stderr.txt")
            << entry.path();
}

// Fault: an archive or pool file that did not decode was reported without its name, as the bare complaint of the
// JSON decoder or of a tensor lookup.
TEST_F(EngineToolTest, ABadWeightOrPoolFileIsNamed) {
    const auto& shared = *shared_;
    // Links each archive but `replaced` and returns that one's path for the test to write. It has
    // to be left out: writing to a link would also change the file in resources, which other tests
    // use.
    const auto linkedResources = [&](const std::string& folder, const std::string& replaced) {
        std::filesystem::create_directories(shared / folder);
        for (const auto& entry : std::filesystem::directory_iterator(shared / "resources"))
            if (entry.path().filename() != replaced &&
                !std::filesystem::exists(shared / folder / entry.path().filename()))
                std::filesystem::create_hard_link(entry.path(), shared / folder / entry.path().filename());
        return shared / folder / replaced;
    };
    const auto manifest = linkedResources("badmanifest", "encoder_weights.json");
    testing::writeFile(manifest, std::vector<uint8_t>{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'});
    const auto blob = linkedResources("shortblob", "encoder_weights.bin");
    // The manifest is left as it was and still describes the full blob, so the ranges of its later
    // tensors lie past the half that remains.
    std::vector<uint8_t> bytes = testing::readFile(shared / "resources" / "encoder_weights.bin");
    bytes.resize(bytes.size() / 2);
    testing::writeFile(blob, bytes);
    const auto voices = shared / "data" / "Vantorelle" / "voices";
    // An object that is opened and never closed. The .bin is written beside it so that the pool is
    // not simply incomplete.
    testing::writeFile(voices / "broken_pool.json", std::vector<uint8_t>{'{'});
    testing::writeFile(voices / "broken_pool.bin", std::vector<uint8_t>(2048, 0));
    // Takes the expected complaint from the JSON library itself, so the test follows its wording;
    // an empty result means the text did parse.
    const auto jsonError = [](const std::string& text) {
        try {
            const auto parsed = nlohmann::json::parse(text);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    writeWavFloat(dir / "in.wav", std::vector<float>(4000, 0.1f), 16000);
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();

    ToolRun r = run({"convert", "--engine", "native", "--voice", "generated", "--in", in, "--out", out}, "badmanifest");
    EXPECT_EQ(r.err, "vantorelle-engine: cannot build the native engine: " + manifest.string() + ": " +
                         jsonError("not json") + "\n");
    r = run({"convert", "--engine", "native", "--voice", "generated", "--in", in, "--out", out}, "shortblob");
    // Only the two ends of the message are compared, which leaves the tensor details between them
    // free.
    EXPECT_TRUE(
        r.err.starts_with("vantorelle-engine: cannot build the native engine: " + blob.string() + ": badArtifact(\""))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(" out of bounds\")\n")) << r.err;
    r = run({"convert", "--engine", "native", "--voice", "broken", "--in", in, "--out", out});
    EXPECT_EQ(r.err, "vantorelle-engine: cannot load voice \"broken\": " + (voices / "broken_pool.json").string() +
                         ": " + jsonError("{") + "\n");
}

}  // namespace
}  // namespace vantorelle
