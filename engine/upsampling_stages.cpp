/*
 * Builds four upsampling stages from archive weights and runs a channels-last signal through them
 * in place. Each stage lengthens the signal by its rate, sends it through three residual blocks of
 * three convolution pairs, and leaves their mean in x as the next stage's input. run() first works
 * backwards from the output steps wanted to the input steps each stage needs, and computes only
 * those. Call prepare() before filling x, because growing a buffer discards its contents.
 */
#include "engine/upsampling_stages.h"

#include <algorithm>
#include <utility>

#include "engine/cpu/compute_pool.h"
#include "engine/huge_pages.h"
#include "engine/ml_stage_error.h"

namespace vantorelle {

// Only the number of values is checked, not the dimensions: a tensor of another shape with the
// same count passes.
std::vector<float> archiveTensor(const TensorArchive& archive, const std::string& name, int64_t count) {
    std::vector<float> v = archive.floats(name);
    if (static_cast<int64_t>(v.size()) != count)
        throw MLStageError::badArtifact(name + " holds " + std::to_string(v.size()) + " values, expected " +
                                        std::to_string(count));
    return v;
}

cpu::Conv1d archiveConv(const TensorArchive& archive, const std::string& name, const ArchiveConv& c) {
    // The default padding keeps the length for an odd kernel: kernel 7 with dilation 3 spans 18
    // steps beyond its first, so 9 go on each side.
    const int64_t pad = c.pad.value_or(c.dilation * (c.kernel - 1) / 2);
    std::vector<float> w = archiveTensor(archive, name + ".weight", c.out * c.in * c.kernel);
    std::vector<float> b;
    if (c.bias) b = archiveTensor(archive, name + ".bias", c.out);
    return cpu::Conv1d({.in = c.in,
                        .out = c.out,
                        .kernel = c.kernel,
                        .dilation = c.dilation,
                        .padLeft = pad,
                        .padRight = pad,
                        .accumulate = c.accumulate,
                        .leakySlope = c.leakySlope,
                        .layout = cpu::Layout::channelsLast},
                       std::move(w), b);
}

// Growing replaces the buffer: the old values are lost, the shape returns to 0 by 0 and earlier
// data() pointers dangle. A buffer that is large enough is left as it is, shape included.
void MarginedSignal::reserve(int64_t values) {
    if (static_cast<int64_t>(buffer_.size()) >= values) return;
    buffer_ = zeroedLargeVector<float>(static_cast<size_t>(values));
    channels_ = 0;
    length_ = 0;
}

float* MarginedSignal::shape(int64_t channels, int64_t length) {
    reserve(valuesFor(channels, length));
    channels_ = channels;
    length_ = length;
    float* at = data();
    // Only the margins are cleared. They serve as the convolutions' zero padding, and their place
    // moves with the channel count and length, so values from an earlier shape may lie there. The
    // steps between them keep whatever they held until the caller writes them.
    std::fill(at - margin * channels, at, 0.0f);
    std::fill(at + length * channels, at + (length + margin) * channels, 0.0f);
    return at;
}

namespace {

// f(begin, end) over [0, n) in a few contiguous bands per pool thread when n is large enough to be worth it.
template <class F>
void forBands(int64_t n, F f) {
    constexpr int64_t kParallelMin = 1 << 16;
    cpu::ComputePool& pool = cpu::ComputePool::shared();
    const int64_t bands = n < kParallelMin ? 1 : 4 * static_cast<int64_t>(pool.threads());
    // One band's end is computed just as the next one's start, so the bands meet without gap or
    // overlap even when n does not divide evenly. With 2 threads and n = 100000 there are 8 bands
    // of 12500.
    pool.parallelFor(bands, [&](int64_t b) { f(n * b / bands, n * (b + 1) / bands); });
}

float leaky(float v, float slope) {
    return v >= 0.0f ? v : slope * v;
}

}  // namespace

UpsamplingStages::UpsamplingStages(const TensorArchive& a, const Shape& shape, const Naming& naming) : shape_(shape) {
    for (size_t i = 0; i < 4; ++i) {
        const int64_t in = shape.channels[i], out = shape.channels[i + 1];
        const std::string up = naming.up(i);
        std::vector<float> w = archiveTensor(a, up + ".weight", in * out * shape.kernels[i]);
        const std::vector<float> b = archiveTensor(a, up + ".bias", out);
        Stage stage{cpu::ConvTranspose1d({.in = in,
                                          .out = out,
                                          .kernel = shape.kernels[i],
                                          .stride = shape.rates[i],
                                          .padLeft = shape.pads[i],
                                          .padRight = shape.pads[i],
                                          .layout = cpu::Layout::channelsLast},
                                         std::move(w), b),
                    {}};
        // One input step gives kernel - 2 * pad output steps, and this must equal the rate for
        // outputLength() to be a plain product: kernel 16, pad 4 and rate 8 fit. The convolution
        // also reads past the signal's ends straight from the margins, so its reach must not
        // exceed them.
        if (stage.up.outputLength(1) != shape.rates[i] || stage.up.marginBefore() > MarginedSignal::margin ||
            stage.up.marginAfter() > MarginedSignal::margin)
            throw MLStageError::badArtifact("upsampling stage " + std::to_string(i) + " does not keep its rate");
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k) {
                const int64_t kernel = shape.resKernels[j];
                // The leaky ReLU between the pair and the residual addition run inside the convolutions.
                stage.blocks[j].push_back({archiveConv(a, naming.res(i, j, k, false),
                                                       {.out = out,
                                                        .in = out,
                                                        .kernel = kernel,
                                                        .dilation = shape.resDilations[k],
                                                        .leakySlope = 0.1f}),
                                           archiveConv(a, naming.res(i, j, k, true),
                                                       {.out = out, .in = out, .kernel = kernel, .accumulate = true})});
            }
        stages_.push_back(std::move(stage));
    }
}

int64_t UpsamplingStages::outputLength(int64_t length) const {
    for (const int64_t rate : shape_.rates) length *= rate;
    return length;
}

// How many steps before a wanted output the pairs after this one still read. With kernel 3 and
// dilations 1, 3, 5 that is (1 + 3) + (1 + 5) = 10 after pair 0, 6 after pair 1 and 0 after the
// last.
int64_t UpsamplingStages::pairReach(size_t block, size_t pair) const {
    const int64_t half = (shape_.resKernels[block] - 1) / 2;
    int64_t reach = 0;
    for (size_t k = pair + 1; k < 3; ++k) reach += half * (1 + shape_.resDilations[k]);
    return reach;
}

// The three blocks start from the same upsampled signal, so the one reaching furthest decides.
// Kernel 11 with dilations 1, 3, 5 reaches 5 * (2 + 4 + 6) = 60 steps.
int64_t UpsamplingStages::stageReach() const {
    int64_t most = 0;
    // A block reads (kernel − 1) / 2 · (1 + dilation) steps back through each of its pairs.
    for (size_t j = 0; j < 3; ++j)
        most = std::max(most, pairReach(j, 0) + (shape_.resKernels[j] - 1) / 2 * (1 + shape_.resDilations[0]));
    return most;
}

// Goes back by the blocks' reach, rounds down to a whole input step, then back by what the
// transposed convolution reads before its start. From 1000 with a reach of 60, rate 8 and a margin
// of 1, that is 940 / 8 = 117, then 116.
int64_t UpsamplingStages::stageInputFrom(size_t stage, int64_t from) const {
    const int64_t upFrom = std::max<int64_t>(0, from - stageReach());
    return std::max<int64_t>(0, upFrom / shape_.rates[stage] - stages_[stage].up.marginBefore());
}

int64_t UpsamplingStages::inputFrom(int64_t from) const {
    for (size_t i = 4; i-- > 0;) from = stageInputFrom(i, from);
    return from;
}

// Every signal gets the size of the largest stage because each is reshaped for every stage. Sizing
// them here keeps run() from allocating for this length or a shorter one.
void UpsamplingStages::prepare(Signals& s, int64_t length) {
    int64_t most = MarginedSignal::valuesFor(shape_.channels[0], length);
    for (size_t i = 0; i < 4; ++i) {
        Stage& stage = stages_[i];
        stage.up.prepare(1, length);
        length *= shape_.rates[i];
        most = std::max(most, MarginedSignal::valuesFor(shape_.channels[i + 1], length));
        for (auto& block : stage.blocks)
            for (ResPair& pair : block) {
                pair.dilated.prepare(1, length);
                pair.plain.prepare(1, length);
            }
    }
    for (MarginedSignal* m : {&s.x, &s.sum, &s.r, &s.r2, &s.lu, &s.t1, &s.t2}) m->reserve(most);
}

// Expects the input in x, shaped to channels[0] by length, and leaves the output there with the
// last stage's channels. Only steps from `from` on are valid; earlier ones may hold remains of
// previous stages.
void UpsamplingStages::run(Signals& s, int64_t length, float finalSlope, int64_t from) {
    // Where each stage's output is needed from, last stage first.
    std::array<int64_t, 5> need{};
    need[4] = std::clamp<int64_t>(from, 0, outputLength(length));
    for (size_t i = 4; i-- > 0;) need[i] = stageInputFrom(i, need[i + 1]);

    const int64_t c0 = shape_.channels[0];
    // Only the first stage's input is activated here; later stages receive theirs already
    // activated by the stage before.
    forBands((length - need[0]) * c0, [x = s.x.data() + need[0] * c0](int64_t b, int64_t e) {
        for (int64_t q = b; q < e; ++q) x[q] = leaky(x[q], 0.1f);
    });
    for (size_t i = 0; i < 4; ++i) {
        Stage& stage = stages_[i];
        const int64_t channels = shape_.channels[i + 1], rate = shape_.rates[i], upLength = length * rate;
        // The pointers are taken after shaping, which may move a buffer. x is not reshaped yet,
        // since the upsampling below still reads it and clearing the new margins could overwrite
        // its values.
        float* sum = s.sum.shape(channels, upLength);
        float* r = s.r.shape(channels, upLength);
        float* r2 = s.r2.shape(channels, upLength);
        float* lu = s.lu.shape(channels, upLength);
        float* t1 = s.t1.shape(channels, upLength);
        float* t2 = s.t2.shape(channels, upLength);
        // Element-wise steps run on each tile's steps as soon as its kernel is done, while they are in cache: no pass
        // over the whole signal, and no wait between them.
        const auto steps = [channels](int64_t first, int64_t count, auto f) {
            for (int64_t q = first * channels, end = (first + count) * channels; q < end; ++q) f(q);
        };
        // The upsampled signal starts all three blocks' running signals (block 0 builds in the sum itself), and its
        // leaky ReLU is what every block's first pair reads.
        const int64_t rows = std::max<int64_t>(0, need[i + 1] - stageReach()) / rate;
        stage.up.runInMargins(s.x.data() + rows * shape_.channels[i], sum + rows * rate * channels, length - rows,
                              [&](int64_t first, int64_t count) {
                                  // The callback counts output steps from where this run began, so
                                  // the offset is added back to index the whole signal.
                                  steps(rows * rate + first, count, [&](int64_t q) {
                                      r[q] = sum[q];
                                      r2[q] = sum[q];
                                      // Kept apart from the sum because block 0 changes the sum
                                      // while blocks 1 and 2 still have to read the activated
                                      // start.
                                      lu[q] = leaky(sum[q], 0.1f);
                                  });
                              });
        length = upLength;
        // The stage's input is consumed: x takes its output.
        float* x = s.x.shape(channels, length);
        // The activation that the next stage would begin with is applied as its input is written;
        // the last stage uses the caller's slope instead.
        const float slope = i + 1 < 4 ? 0.1f : finalSlope;
        const int64_t out = need[i + 1];
        float* accs[3] = {sum, r, r2};
        // The order of the blocks matters: block 0 accumulates in the sum, so r may be added only
        // once that block is finished, and r2 joins last, when the mean is taken.
        for (size_t j = 0; j < 3; ++j) {
            float* acc = accs[j];
            const int64_t half = (shape_.resKernels[j] - 1) / 2;
            for (size_t k = 0; k < 3; ++k) {
                ResPair& pair = stage.blocks[j][k];
                // Each convolution computes the stretch the rest of its block reads, from its end to the signal's.
                const int64_t plainFrom = std::max<int64_t>(0, out - pairReach(j, k));
                const int64_t dilatedFrom = std::max<int64_t>(0, plainFrom - half);
                pair.dilated.runInMargins((k == 0 ? lu : t1) + dilatedFrom * channels, t2 + dilatedFrom * channels,
                                          length - dilatedFrom);  // leaky ReLU fused
                // acc += the plain convolution; then, step by step, what comes next reads.
                pair.plain.runInMargins(t2 + plainFrom * channels, acc + plainFrom * channels, length - plainFrom,
                                        [&](int64_t first, int64_t count) {
                                            first += plainFrom;
                                            // t1 can be overwritten here because this pair's
                                            // dilated convolution, its only reader so far, has
                                            // finished; the next pair then reads the new values.
                                            if (k < 2)
                                                steps(first, count, [&](int64_t q) { t1[q] = leaky(acc[q], 0.1f); });
                                            else if (j == 1)
                                                steps(first, count, [&](int64_t q) { sum[q] += r[q]; });
                                            else if (j == 2)
                                                // The blocks' mean, through the next stage's leaky ReLU (or the
                                                // caller's), is the output.
                                                steps(first, count, [&](int64_t q) {
                                                    x[q] = leaky((sum[q] + r2[q]) * (1.0f / 3.0f), slope);
                                                });
                                        });
            }
        }
    }
}

}  // namespace vantorelle
