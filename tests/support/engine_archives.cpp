/*
 * Generates the archives, voice pool and audio that stand in for real engine data, all from seeded
 * generators. The archive builders return filled writers, and the folder-level functions combine
 * them with the encoder archive and save them under the names the engine configurations give.
 * Within a builder one generator runs through the tensors in turn, so moving, adding or dropping a
 * random tensor changes the values of those after it.
 */
#include "tests/support/engine_archives.h"

#include <algorithm>
#include <cmath>

#include "engine/cpu_encoder.h"
#include "engine/cpu_vocoder.h"
#include "engine/speaker_encoder.h"
#include "engine/voice_pool.h"
#include "tests/support/encoder_archive.h"

namespace vantorelle::testing {

ArchiveWriter vocoderArchive(const VocoderArchiveOptions& options) {
    ArchiveWriter w;
    WeightGenerator gen(options.seed);
    // Precedence runs from omission to explicit values, then random, then zeros. Explicit values
    // are used even with random off, and their count must fit the shape after any replacement, or
    // the writer throws. fanIn stays that of the usual shape: 1024 at scale 2 gives ±0.0625.
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, int64_t fanIn) {
        if (options.omit.contains(name)) return;
        if (const auto it = options.shapes.find(name); it != options.shapes.end()) shape = it->second;
        if (const auto it = options.values.find(name); it != options.values.end())
            w.add(name, std::move(shape), it->second);
        else if (options.random)
            w.addRandom(name, std::move(shape), gen,
                        options.scale / static_cast<float>(std::sqrt(static_cast<double>(fanIn))));
        else
            w.addZeros(name, std::move(shape));
    };
    const auto& ch = CpuVocoder::stageChannels;
    add("pre.linear.weight", {512, 1024}, 1024);
    add("pre.linear.bias", {1, 512}, 1024);
    add("conv_pre.weight", {512, 512, 1, 7}, 512 * 7);
    add("conv_pre.bias", {1, 512, 1, 1}, 512 * 7);
    for (size_t i = 0; i < 4; ++i) {
        const std::string up = "up" + std::to_string(i);
        const int64_t kernel = CpuVocoder::upKernels[i];
        // A transposed convolution of stride r reaches each output from about kernel / r taps per input channel.
        const int64_t fanIn = ch[i] * kernel / CpuVocoder::upRates[i];
        // Input channels come first here, unlike the ordinary convolutions, whose weights start
        // with the output channels. The bias therefore follows ch[i + 1], the second dimension.
        add(up + ".weight", {ch[i], ch[i + 1], 1, kernel}, fanIn);
        add(up + ".bias", {1, ch[i + 1], 1, 1}, fanIn);
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k)
                for (const char* conv : {".convs1_", ".convs2_"}) {
                    // Stage 2, block 1, second convolution 0 becomes "res2_1.convs2_0". The kernel
                    // depends on the block j alone, while the channel count follows the stage.
                    const std::string name =
                        "res" + std::to_string(i) + "_" + std::to_string(j) + conv + std::to_string(k);
                    const int64_t c = ch[i + 1], kernel2 = CpuVocoder::resKernels[j];
                    add(name + ".weight", {c, c, 1, kernel2}, c * kernel2);
                    add(name + ".bias", {1, c, 1, 1}, c * kernel2);
                }
    }
    add("conv_post.weight", {1, 32, 1, 7}, 32 * 7);
    add("conv_post.bias", {1, 1, 1, 1}, 32 * 7);
    return w;
}

ArchiveWriter freeVCArchive(const FreeVCArchiveOptions& options) {
    ArchiveWriter w;
    WeightGenerator gen(options.seed);
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, int64_t fanIn) {
        if (options.omit.contains(name)) return;
        if (const auto it = options.shapes.find(name); it != options.shapes.end()) shape = it->second;
        // Matching is by prefix, so "dec." silences the whole decoder, and an empty string would
        // match every tensor. Explicit values still win over a zero prefix.
        const bool zero = std::any_of(options.zero.begin(), options.zero.end(),
                                      [&](const std::string& prefix) { return name.starts_with(prefix); });
        if (const auto it = options.values.find(name); it != options.values.end())
            w.add(name, std::move(shape), it->second);
        else if (options.random && !zero)
            w.addRandom(name, std::move(shape), gen,
                        options.scale / static_cast<float>(std::sqrt(static_cast<double>(fanIn))));
        else
            w.addZeros(name, std::move(shape));
    };
    // The fan-in leaves out the output channels, and a bias shares its weight's fan-in and so its
    // range.
    const auto conv = [&](const std::string& name, int64_t out, int64_t in, int64_t kernel, bool bias = true) {
        add(name + ".weight", {out, in, 1, kernel}, in * kernel);
        if (bias) add(name + ".bias", {1, out, 1, 1}, in * kernel);
    };
    const CpuFreeVC::Config& c = options.config;
    const int64_t h = c.hidden;
    const auto waveNet = [&](const std::string& name, int64_t layers) {
        for (int64_t i = 0; i < layers; ++i) {
            conv(name + ".in_layers." + std::to_string(i), 2 * h, h, 5);
            // The last layer has no successor to feed a residual to, so it outputs h channels
            // where the others output 2 * h for residual and skip together. With 3 layers the
            // widths are 2h, 2h and h.
            conv(name + ".res_skip_layers." + std::to_string(i), i + 1 < layers ? 2 * h : h, h, 1);
        }
    };
    conv("enc_p.pre", h, 1024, 1);
    waveNet("enc_p.enc", c.priorLayers);
    conv("enc_p.proj", 2 * h, h, 1);
    for (const int f : CpuFreeVC::flowIndices) {
        const std::string name = "flow.flows." + std::to_string(f);
        // Each flow works on half of the channels: pre widens h / 2 to h and post narrows it back,
        // so h has to be even.
        conv(name + ".pre", h, h / 2, 1);
        // One convolution supplies the conditioning for all layers of this flow at once, 2 * h
        // channels for each.
        conv(name + ".enc.cond_layer", 2 * h * c.flowLayers, c.gin, 1);
        waveNet(name + ".enc", c.flowLayers);
        conv(name + ".post", h / 2, h, 1);
    }
    const auto& ch = c.stageChannels;
    conv("dec.conv_pre", ch[0], h, 7);
    conv("dec.cond", ch[0], c.gin, 1);
    for (size_t i = 0; i < 4; ++i) {
        const int64_t kernel = CpuFreeVC::upKernels[i];
        const int64_t fanIn = ch[i] * kernel / CpuFreeVC::upRates[i];
        add("dec.ups." + std::to_string(i) + ".weight", {ch[i], ch[i + 1], 1, kernel}, fanIn);
        add("dec.ups." + std::to_string(i) + ".bias", {1, ch[i + 1], 1, 1}, fanIn);
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k)
                for (const char* which : {".convs1.", ".convs2."})
                    conv("dec.resblocks." + std::to_string(3 * i + j) + which + std::to_string(k), ch[i + 1], ch[i + 1],
                         CpuFreeVC::resKernels[j]);
    }
    // The final argument drops the bias, so no "dec.conv_post.bias" appears in the archive.
    conv("dec.conv_post", 1, ch[4], 7, false);
    return w;
}

void writeFreeVCArchives(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const CpuEncoder::Config config = CpuEncoder::freeVC();
    // The upper archive holds layers 6 and on with the final normalisation; the lower one the rest. Every tensor is
    // looked up in the upper one first, so one full archive under each name serves as well.
    const ArchiveWriter encoder = encoderArchive({.frames = config.frames,
                                                  .layers = config.layers,
                                                  .ffn = 4096,
                                                  .randomLayers = 0,
                                                  .finalNorm = config.finalNorm});
    // This write must come before the copy below, which reads its two files. Overwriting is
    // allowed there so that a second run into the same folder does not throw.
    encoder.write(folder / config.archives[1]);
    for (const char* ext : {".json", ".bin"})
        std::filesystem::copy_file(folder / (config.archives[1] + ext), folder / (config.archives[0] + ext),
                                   std::filesystem::copy_options::overwrite_existing);
    adapterArchive(7).write(folder / "freevc_adapter");
    freeVCArchive({}).write(folder / "freevc_weights");
    ArchiveWriter speakers;
    // A separate generator keeps the speaker vector independent of how much the other archives
    // draw.
    WeightGenerator gen(17);
    std::vector<float> g = gen.uniform(256, 1.0f);
    speakers.add("generated", {256}, l2Normalize(g));
    speakers.write(folder / "freevc_speakers");
}

ArchiveWriter adapterArchive(uint64_t seed) {
    WeightGenerator gen(seed);
    ArchiveWriter w;
    w.addRandom("inp.weight", {512, 1024}, gen, 0.05f).addRandom("inp.bias", {512}, gen, 0.1f);
    w.addRandom("out.weight", {1024, 512}, gen, 0.05f).addRandom("out.bias", {1024}, gen, 0.1f);
    // Both layers of the input weights are drawn, then both of the hidden weights, and the biases
    // follow in the same pattern. The 1536 rows are 3 × 512, since a GRU stacks its reset, update
    // and new-state parts in one matrix.
    for (const char* kind : {"weight_ih", "weight_hh"})
        for (int l = 0; l < 2; ++l)
            w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {1536, 512}, gen, 0.05f);
    for (const char* kind : {"bias_ih", "bias_hh"})
        for (int l = 0; l < 2; ++l)
            w.addRandom("gru." + std::string(kind) + "_l" + std::to_string(l), {1536}, gen, 0.1f);
    return w;
}

void writeNativeArchives(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const CpuEncoder::Config config = CpuEncoder::native();
    encoderArchive({.frames = config.frames,
                    .layers = config.layers,
                    .ffn = 4096,
                    .randomLayers = 0,
                    .finalNorm = config.finalNorm})
        .write(folder / config.archives.front());
    // The default seed is used here, so this adapter differs from the FreeVC one, which is built
    // with seed 7.
    adapterArchive().write(folder / "adapter");
    vocoderArchive({}).write(folder / "vocoder_weights");
}

void writeGeneratedPool(const std::filesystem::path& voicesFolder, const std::string& voice, int64_t rows,
                        uint64_t seed) {
    std::filesystem::create_directories(voicesFolder);
    WeightGenerator gen(seed);
    VoicePoolWriter writer(voice, voicesFolder);
    std::vector<std::vector<float>> batch;
    // Rows are drawn one after another, so a smaller pool with the same seed draws the same
    // leading rows. All are held in memory until the append: 2000 rows of 1024 floats take about 8
    // MB.
    for (int64_t r = 0; r < rows; ++r) batch.push_back(gen.uniform(1024, 1.0f));
    writer.append(batch);
    writer.finish();
}

std::vector<float> speechLikeSignal(int64_t samples, uint64_t seed) {
    WeightGenerator gen(seed);
    // A negative length is clamped to 0 and gives an empty result, because the loop below then
    // never starts.
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(samples, 0)));
    const double pi = 3.14159265358979323846;
    int64_t t = 0;
    double phase = 0;
    while (t < samples) {
        // A syllable of 120–320 ms, then a pause of 40–240 ms.
        const auto syllable = static_cast<int64_t>(3520 + 1600 * gen.nextUnit());
        const auto pause = static_cast<int64_t>(2240 + 1600 * gen.nextUnit());
        // The draws happen in written order, which keeps the signal reproducible. Since nothing
        // drawn depends on samples, a longer signal begins with exactly the shorter one of the
        // same seed.
        const double pitch0 = 160 + 60 * gen.nextUnit(), pitch1 = 160 + 60 * gen.nextUnit();
        const double loud = 0.25 + 0.1 * gen.nextUnit();
        for (int64_t i = 0; i < syllable && t < samples; ++i, ++t) {
            const double u = static_cast<double>(i) / static_cast<double>(syllable);
            // Adding up the phase keeps the wave continuous while the pitch glides; computing it
            // from t times the current pitch would bend the frequency. A steady 160 Hz advances it
            // by about 0.063 radians per sample.
            phase += 2 * pi * (pitch0 + (pitch1 - pitch0) * u) / 16000.0;
            // The half sine starts at 0, peaks mid-syllable and falls back near 0, so syllables
            // join the pauses without clicks, unless the signal ends partway through one.
            const double envelope = std::sin(pi * u);
            double v = 0;
            // Harmonic h has weight 1 / h, so the sum stays within about 2.28. At the greatest
            // loudness, 0.35, halving it leaves a peak below 0.41, well inside ±1.
            for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
            out[static_cast<size_t>(t)] = static_cast<float>(loud * envelope * v * 0.5 + 0.002 * gen.nextUnit());
        }
        for (int64_t i = 0; i < pause && t < samples; ++i, ++t) out[static_cast<size_t>(t)] = 0.002f * gen.nextUnit();
    }
    return out;
}

}  // namespace vantorelle::testing
