#include "engine/cpu/dnnl_ops.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dnnl.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/cpu/compute_pool.h"

namespace vantorelle::cpu {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
constexpr auto kF32 = memory::data_type::f32;

dnnl::engine& cpuEngine() {
    static dnnl::engine e = [] {
        // Every op keeps the kernels it made for as long as it lives; oneDNN's own cache would only keep them (and
        // whatever they hold) alive after the converter that made them is gone.
        dnnl::set_primitive_cache_capacity(0);
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
    return e;
}

dnnl::stream& cpuStream() {
    thread_local dnnl::stream s(cpuEngine());
    return s;
}

int64_t ceilDiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

int64_t roundUp(int64_t a, int64_t b) {
    return ceilDiv(a, b) * b;
}

// Memory a thread reuses from tile to tile: 64-byte aligned, grown when a tile needs more, never shrunk. A thread runs
// one tile at a time, so these serve every op.
class ThreadBuffer {
public:
    float* floats(size_t n) { return static_cast<float*>(bytes(n * sizeof(float))); }
    void* bytes(size_t n) {
        if (n > size_) {
            buffer_.reset(static_cast<std::byte*>(std::aligned_alloc(64, roundUp(static_cast<int64_t>(n), 64))));
            if (!buffer_) throw std::bad_alloc();
            size_ = n;
        }
        return buffer_.get();
    }

private:
    struct Free {
        void operator()(std::byte* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> buffer_;
    size_t size_ = 0;
};

struct ThreadBuffers {
    ThreadBuffer scratchpad;  // oneDNN's working memory for the kernel being run
    ThreadBuffer in, out;     // staged copies of a tile's input and output
};

ThreadBuffers& threadBuffers() {
    thread_local ThreadBuffers b;
    return b;
}

memory wrap(const memory::desc& md, const float* p) {
    return memory(md, cpuEngine(), const_cast<float*>(p));
}

memory ownedCopy(const memory::desc& md, std::span<const float> values) {
    if (md.get_size() != values.size() * sizeof(float)) throw std::invalid_argument("weight count does not match");
    memory m(md, cpuEngine());
    std::memcpy(m.get_data_handle(), values.data(), values.size_bytes());
    return m;
}

// Values laid out as `stored` copied into the layout `want`.
memory reordered(const memory::desc& stored, const float* values, const memory::desc& want) {
    memory m(want, cpuEngine());
    memory src = wrap(stored, values);
    SingleThreadedOpenMP one;
    dnnl::reorder(src, m).execute(cpuStream(), src, m);
    cpuStream().wait();
    return m;
}

dnnl::primitive_attr kernelAttr(const dnnl::post_ops& po) {
    dnnl::primitive_attr a;
    // Each run hands the kernel the running thread's own scratch: a kernel made on one thread may run on any other.
    a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    a.set_post_ops(po);
    return a;
}

std::atomic<uint64_t> gKernelsMade{0};

// One oneDNN primitive made for one thread, run on the calling thread.
struct Kernel {
    dnnl::primitive prim;
    memory::desc src, weights, dst, scratch;

    template <class Pd>
    static Kernel of(const Pd& pd) {
        gKernelsMade.fetch_add(1, std::memory_order_relaxed);
        return {dnnl::primitive(pd), pd.src_desc(), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc()};
    }

    void run(const float* x, const memory& w, const memory* bias, float* y) const {
        dnnl::stream& s = cpuStream();
        std::unordered_map<int, memory> map{
            {DNNL_ARG_SRC, wrap(src, x)}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, wrap(dst, y)}};
        if (bias) map.emplace(DNNL_ARG_BIAS, *bias);
        if (scratch.get_size() > 0)
            map.emplace(DNNL_ARG_SCRATCHPAD,
                        memory(scratch, cpuEngine(), threadBuffers().scratchpad.bytes(scratch.get_size())));
        prim.execute(s, map);
        s.wait();
    }
};

// Makes a primitive descriptor as a one-thread kernel: oneDNN fixes a kernel's work split when it is made.
template <class Pd, class Make>
Pd oneThreadPd(Make make) {
    SingleThreadedOpenMP one;
    return make();
}

dnnl::post_ops convPostOps(bool accumulate, std::optional<float> leakySlope, Activation activation) {
    dnnl::post_ops po;
    if (accumulate) po.append_sum(1.0f);
    if (leakySlope) po.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, *leakySlope, 0.0f);
    if (activation == Activation::gelu) po.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    return po;
}

// How many tiles a loop should be cut into: a few per thread, so one the scheduler set aside holds up little.
int64_t tilesWanted() {
    return 3 * static_cast<int64_t>(ComputePool::shared().threads());
}

}  // namespace

// ---- convolutions ----

namespace {

void checkParams(const ConvParams& p, size_t weightCount, size_t biasCount, bool transposed) {
    const bool ok = p.in > 0 && p.out > 0 && p.kernel > 0 && p.stride > 0 && p.dilation > 0 && p.groups > 0 &&
                    p.in % p.groups == 0 && p.out % p.groups == 0 && p.padLeft >= 0 && p.padRight >= 0 && p.tile >= 0 &&
                    (!transposed || (p.groups == 1 && p.dilation == 1)) &&
                    weightCount == static_cast<size_t>(p.out * (p.in / p.groups) * p.kernel) &&
                    (biasCount == 0 || biasCount == static_cast<size_t>(p.out));
    if (!ok) throw std::invalid_argument("convolution parameters and weights do not agree");
}

// [rows, cols] at `from` (row stride `ld`) into [cols, rows] at `to` (row stride `ldTo`).
void transposeInto(const float* from, int64_t rows, int64_t cols, int64_t ld, float* to, int64_t ldTo) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) to[c * ldTo + r] = from[r * ld + c];
}

}  // namespace

// A convolution over channels-last signals, one group at a time, in tiles of `tile` output steps. Every tile of every
// group runs the same kernel, over its group's weights.
struct Conv1d::Impl {
    ConvParams p;
    int64_t ipg, opg;  // channels per group
    std::vector<float> values, biasValues;
    int64_t tile = 0, tileIn = 0;
    Kernel kernel;
    std::vector<memory> weights;  // per group, in the kernel's layout
    std::vector<memory> bias;     // per group, empty without bias
    std::vector<float> staging;   // run(): the input with its padding (channels last)
    std::vector<float> outStaging;

    Impl(const ConvParams& params, std::vector<float> w, std::span<const float> b)
        : p(params),
          ipg(params.in / params.groups),
          opg(params.out / params.groups),
          values(std::move(w)),
          biasValues(b.begin(), b.end()) {}

    int64_t outputLength(int64_t length) const {
        const int64_t span = length + p.padLeft + p.padRight - p.dilation * (p.kernel - 1) - 1;
        return span < 0 ? 0 : span / p.stride + 1;
    }
    int64_t inputSteps(int64_t outSteps) const { return (outSteps - 1) * p.stride + (p.kernel - 1) * p.dilation + 1; }

    void plan(int64_t batch, int64_t outLength) {
        if (tile > 0) return;
        const int64_t perSignal = std::max<int64_t>(1, ceilDiv(tilesWanted(), std::max<int64_t>(1, batch * p.groups)));
        tile = p.tile > 0 ? p.tile : std::clamp<int64_t>(roundUp(ceilDiv(outLength, perSignal), 8), 8, 512);
        tileIn = inputSteps(tile);
        const memory::desc src({1, ipg, tileIn}, kF32, Tag::nwc), dst({1, opg, tile}, kF32, Tag::nwc);
        const memory::desc biasDesc = biasValues.empty() ? memory::desc() : memory::desc({opg}, kF32, Tag::a);
        const auto pd = oneThreadPd<dnnl::convolution_forward::primitive_desc>([&] {
            return dnnl::convolution_forward::primitive_desc(
                dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src, memory::desc({opg, ipg, p.kernel}, kF32, Tag::any), biasDesc, dst,
                                                {p.stride}, {p.dilation - 1}, {0}, {0}),
                kernelAttr(convPostOps(p.accumulate, p.leakySlope, Activation::none)), cpuEngine());
        });
        kernel = Kernel::of(pd);
        const memory::desc stored({opg, ipg, p.kernel}, kF32, Tag::oiw);
        for (int64_t g = 0; g < p.groups; ++g) {
            weights.push_back(reordered(stored, values.data() + g * opg * ipg * p.kernel, kernel.weights));
            if (!biasValues.empty()) bias.push_back(ownedCopy(biasDesc, std::span(biasValues).subspan(g * opg, opg)));
        }
        values = std::vector<float>();  // the kernel's layout holds them now
    }

    // One tile: output steps [t0, t0 + n) of group g of one signal. `src` is the signal's input step 0 with rows `ldIn`
    // values apart (steps before it and after its end readable as the caller promised), `dst` its output step 0.
    void runTile(const float* src, int64_t ldIn, float* dst, int64_t ldOut, int64_t g, int64_t t0, int64_t n) const {
        const float* in = src + (t0 * p.stride - p.padLeft) * ldIn + g * ipg;
        float* out = dst + t0 * ldOut + g * opg;
        const bool denseIn = p.groups == 1 && ldIn == p.in && n == tile;
        const bool denseOut = p.groups == 1 && ldOut == p.out && n == tile;
        ThreadBuffers& buffers = threadBuffers();
        const float* x = in;
        if (!denseIn) {
            float* staged = buffers.in.floats(tileIn * ipg);
            const int64_t rows = inputSteps(n);
            for (int64_t r = 0; r < rows; ++r) std::memcpy(staged + r * ipg, in + r * ldIn, ipg * sizeof(float));
            std::fill(staged + rows * ipg, staged + tileIn * ipg, 0.0f);
            x = staged;
        }
        float* y = out;
        if (!denseOut) {
            y = buffers.out.floats(tile * opg);
            if (p.accumulate)
                for (int64_t r = 0; r < n; ++r) std::memcpy(y + r * opg, out + r * ldOut, opg * sizeof(float));
        }
        kernel.run(x, weights[g], bias.empty() ? nullptr : &bias[g], y);
        if (!denseOut)
            for (int64_t r = 0; r < n; ++r) std::memcpy(out + r * ldOut, y + r * opg, opg * sizeof(float));
    }

    // Every tile of `signals` channels-last signals, `srcStride` and `dstStride` values apart; `done` (one signal,
    // one group) after each.
    void runSignals(const float* src, int64_t srcStride, float* dst, int64_t dstStride, int64_t signals,
                    int64_t outLength, const TileDone* done = nullptr) {
        plan(signals, outLength);
        const int64_t perGroup = ceilDiv(outLength, tile);
        const int64_t perSignal = perGroup * p.groups;
        ComputePool::shared().parallelFor(signals * perSignal, [&](int64_t i) {
            const int64_t s = i / perSignal, g = (i % perSignal) / perGroup, t = i % perGroup;
            const int64_t t0 = t * tile, n = std::min(tile, outLength - t0);
            runTile(src + s * srcStride, p.in, dst + s * dstStride, p.out, g, t0, n);
            if (done) (*done)(t0, n);
        });
    }
};

Conv1d::Conv1d(const ConvParams& p, std::vector<float> weights, std::span<const float> bias) {
    checkParams(p, weights.size(), bias.size(), false);
    impl_ = std::make_unique<Impl>(p, std::move(weights), bias);
}
Conv1d::~Conv1d() = default;
Conv1d::Conv1d(Conv1d&&) noexcept = default;
Conv1d& Conv1d::operator=(Conv1d&&) noexcept = default;
const ConvParams& Conv1d::params() const {
    return impl_->p;
}

int64_t Conv1d::outputLength(int64_t length) const {
    return impl_->outputLength(length);
}

void Conv1d::prepare(int64_t batch, int64_t length) {
    const int64_t out = outputLength(length);
    if (batch > 0 && out > 0) impl_->plan(batch, out);
}

void Conv1d::runInMargins(const float* src, float* dst, int64_t outLength) {
    if (impl_->p.layout != Layout::channelsLast)
        throw std::invalid_argument("Conv1d::runInMargins: channels-last signals only");
    if (outLength > 0) impl_->runSignals(src, 0, dst, 0, 1, outLength);
}

void Conv1d::runInMargins(const float* src, float* dst, int64_t outLength, TileDone done) {
    if (impl_->p.layout != Layout::channelsLast || impl_->p.groups != 1)
        throw std::invalid_argument("Conv1d::runInMargins: channels-last signals of one group only");
    if (outLength > 0) impl_->runSignals(src, 0, dst, 0, 1, outLength, &done);
}

void Conv1d::run(const float* src, float* dst, int64_t batch, int64_t length) {
    Impl& m = *impl_;
    const ConvParams& p = m.p;
    const int64_t outLength = outputLength(length);
    if (batch <= 0 || outLength <= 0) return;
    // The staged input: every signal behind its left padding and before enough zeros for the last output's taps.
    const int64_t span = std::max(p.padLeft + length, m.inputSteps(outLength)) + p.padRight;
    if (p.layout == Layout::channelsLast && p.padLeft == 0 && p.padRight == 0) {
        m.runSignals(src, length * p.in, dst, outLength * p.out, batch, outLength);
        return;
    }
    m.staging.assign(static_cast<size_t>(batch * span * p.in), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        float* to = m.staging.data() + (b * span + p.padLeft) * p.in;
        const float* from = src + b * length * p.in;
        if (p.layout == Layout::channelsLast)
            std::copy_n(from, length * p.in, to);
        else
            transposeInto(from, p.in, length, length, to, p.in);
    }
    const float* staged = m.staging.data() + p.padLeft * p.in;
    if (p.layout == Layout::channelsLast) {
        m.runSignals(staged, span * p.in, dst, outLength * p.out, batch, outLength);
        return;
    }
    m.outStaging.resize(static_cast<size_t>(batch * outLength * p.out));
    if (p.accumulate)
        for (int64_t b = 0; b < batch; ++b)
            transposeInto(dst + b * p.out * outLength, p.out, outLength, outLength,
                          m.outStaging.data() + b * outLength * p.out, p.out);
    m.runSignals(staged, span * p.in, m.outStaging.data(), outLength * p.out, batch, outLength);
    for (int64_t b = 0; b < batch; ++b)
        transposeInto(m.outStaging.data() + b * outLength * p.out, outLength, p.out, p.out, dst + b * p.out * outLength,
                      outLength);
}

// The transposed convolution as an ordinary one: output step o = q · stride + r reads input steps q + s for s from
// sMin to sMax through tap j = r + padLeft − s · stride of the stored kernel, where that tap exists.
struct ConvTranspose1d::Impl {
    ConvParams p;
    int64_t sMin = 0, sMax = 0;
    std::optional<Conv1d> phases;
    std::vector<float> staging, outStaging;

    int64_t outputLength(int64_t length) const {
        return length <= 0 ? 0 : (length - 1) * p.stride - p.padLeft - p.padRight + p.kernel;
    }
    int64_t marginBefore() const { return std::max<int64_t>(0, -sMin); }
    int64_t marginAfter() const { return std::max<int64_t>(0, sMax); }
    // The phase convolution reads input q + sMin … q + sMax for row q; rows start at input step max(0, sMin).
    int64_t inputOffset() const { return std::max<int64_t>(0, sMin); }
};

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

ConvTranspose1d::ConvTranspose1d(const ConvParams& p, std::vector<float> weights, std::span<const float> bias) {
    checkParams(p, weights.size(), bias.size(), true);
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    m.p = p;
    const int64_t u = p.stride, k = p.kernel, in = p.in, out = p.out;
    m.sMin = -floorDiv(k - 1 - p.padLeft, u);
    m.sMax = floorDiv(u - 1 + p.padLeft, u);
    const int64_t taps = m.sMax - m.sMin + 1;
    // Phase weights [u · out, in, taps]: channel r · out + o of tap κ is the stored [in, out, k] value at tap j.
    std::vector<float> w(static_cast<size_t>(u * out * in * taps), 0.0f);
    for (int64_t r = 0; r < u; ++r)
        for (int64_t kappa = 0; kappa < taps; ++kappa) {
            const int64_t j = r + p.padLeft - (m.sMin + kappa) * u;
            if (j < 0 || j >= k) continue;
            for (int64_t o = 0; o < out; ++o)
                for (int64_t i = 0; i < in; ++i)
                    w[((r * out + o) * in + i) * taps + kappa] = weights[(i * out + o) * k + j];
        }
    weights = std::vector<float>();
    std::vector<float> b;
    for (int64_t r = 0; !bias.empty() && r < u; ++r) b.insert(b.end(), bias.begin(), bias.end());
    m.phases.emplace(ConvParams{.in = in,
                                .out = u * out,
                                .kernel = taps,
                                .padLeft = m.marginBefore(),
                                .padRight = m.marginAfter(),
                                .accumulate = p.accumulate,
                                .leakySlope = p.leakySlope,
                                .layout = Layout::channelsLast,
                                .tile = p.tile},
                     std::move(w), b);
}
ConvTranspose1d::~ConvTranspose1d() = default;
ConvTranspose1d::ConvTranspose1d(ConvTranspose1d&&) noexcept = default;
ConvTranspose1d& ConvTranspose1d::operator=(ConvTranspose1d&&) noexcept = default;
const ConvParams& ConvTranspose1d::params() const {
    return impl_->p;
}

int64_t ConvTranspose1d::outputLength(int64_t length) const {
    return impl_->outputLength(length);
}

int64_t ConvTranspose1d::marginBefore() const {
    return impl_->marginBefore();
}

int64_t ConvTranspose1d::marginAfter() const {
    return impl_->marginAfter();
}

void ConvTranspose1d::prepare(int64_t batch, int64_t length) {
    if (batch > 0 && length > 0) impl_->phases->prepare(batch, length);
}

void ConvTranspose1d::runInMargins(const float* src, float* dst, int64_t length) {
    runInMargins(src, dst, length, [](int64_t, int64_t) {});
}

void ConvTranspose1d::runInMargins(const float* src, float* dst, int64_t length, TileDone done) {
    const Impl& m = *impl_;
    if (m.p.layout != Layout::channelsLast || m.outputLength(length) != m.p.stride * length)
        throw std::invalid_argument("ConvTranspose1d::runInMargins: channels last, output of stride · length steps");
    const int64_t u = m.p.stride;
    // A row of the phase convolution is `stride` output steps.
    if (length > 0)
        impl_->phases->runInMargins(src + m.inputOffset() * m.p.in, dst, length,
                                    [&](int64_t first, int64_t rows) { done(first * u, rows * u); });
}

void ConvTranspose1d::run(const float* src, float* dst, int64_t batch, int64_t length) {
    Impl& m = *impl_;
    const ConvParams& p = m.p;
    const int64_t outLength = m.outputLength(length);
    if (batch <= 0 || outLength <= 0) return;
    const int64_t u = p.stride, rows = ceilDiv(outLength, u);
    // Each signal staged with zero margins wide enough for every row's taps.
    const int64_t before = m.marginBefore(), after = std::max<int64_t>(0, rows - 1 + m.sMax - (length - 1));
    const int64_t span = before + length + after;
    m.staging.assign(static_cast<size_t>(batch * span * p.in), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        float* to = m.staging.data() + (b * span + before) * p.in;
        const float* from = src + b * length * p.in;
        if (p.layout == Layout::channelsLast)
            std::copy_n(from, length * p.in, to);
        else
            transposeInto(from, p.in, length, length, to, p.in);
    }
    // Rows of u steps each, the last one possibly cut short: computed whole, then the output's steps copied out.
    const int64_t values = rows * u * p.out;
    m.outStaging.assign(static_cast<size_t>(values), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        float* y = m.outStaging.data();
        float* d = dst + b * outLength * p.out;
        if (p.accumulate) {
            if (p.layout == Layout::channelsLast)
                std::copy_n(d, outLength * p.out, y);
            else
                transposeInto(d, p.out, outLength, outLength, y, p.out);
        }
        m.phases->runInMargins(m.staging.data() + (b * span + before + m.inputOffset()) * p.in, y, rows);
        if (p.layout == Layout::channelsLast)
            std::copy_n(y, outLength * p.out, d);
        else
            transposeInto(y, outLength, p.out, p.out, d, outLength);
    }
}

// ---- Linear ----

// y = x · Wᵀ + b as a one-step convolution over `rowsPerTile` rows, in slices of `slice` output columns, each slice
// with its own block of the weights: a tile reads only its slice's weights, which stay in its core's cache.
struct Linear::Impl {
    int64_t out, in;
    Options options;
    std::vector<float> values, biasValues;
    int64_t rowsPerTile = 0, slice = 0;
    Kernel kernel, lastKernel;  // the last slice may be narrower
    std::vector<memory> weights, bias;

    Impl(std::vector<float> w, std::span<const float> b, int64_t o, int64_t i, Options opt)
        : out(o), in(i), options(opt), values(std::move(w)), biasValues(b.begin(), b.end()) {
        if (options.accumulate && options.activation != Activation::none)
            throw std::invalid_argument("Linear: activation and accumulation do not combine");
        if (static_cast<int64_t>(values.size()) != out * in) throw std::invalid_argument("weight count does not match");
        if (!biasValues.empty() && static_cast<int64_t>(biasValues.size()) != out)
            throw std::invalid_argument("bias count does not match");
    }

    int64_t slices() const { return ceilDiv(out, slice); }
    int64_t width(int64_t s) const { return std::min(slice, out - s * slice); }

    Kernel makeKernel(int64_t width) const {
        const memory::desc src({1, in, rowsPerTile}, kF32, Tag::nwc), dst({1, width, rowsPerTile}, kF32, Tag::nwc);
        const memory::desc biasDesc = biasValues.empty() ? memory::desc() : memory::desc({width}, kF32, Tag::a);
        return Kernel::of(oneThreadPd<dnnl::convolution_forward::primitive_desc>([&] {
            return dnnl::convolution_forward::primitive_desc(
                dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src, memory::desc({width, in, 1}, kF32, Tag::any), biasDesc, dst, {1},
                                                {0}, {0}, {0}),
                kernelAttr(convPostOps(false, std::nullopt, options.activation)), cpuEngine());
        }));
    }

    void plan(int64_t rows) {
        if (slice > 0) return;
        // A model runs at one row count in steady state: tiles of exactly that many rows (up to 128) read their input
        // in place; other counts stage their last tile.
        rowsPerTile = std::clamp<int64_t>(rows, 1, 128);
        const int64_t rowTiles = ceilDiv(rows, rowsPerTile);
        const int64_t perRowTile = std::max<int64_t>(1, ceilDiv(tilesWanted(), rowTiles));
        slice = out <= 16 ? out : std::clamp<int64_t>(roundUp(ceilDiv(out, perRowTile), 16), 16, 512);
        kernel = makeKernel(slice);
        if (width(slices() - 1) != slice) lastKernel = makeKernel(width(slices() - 1));
        for (int64_t s = 0; s < slices(); ++s) {
            const int64_t w = width(s);
            const Kernel& k = w == slice ? kernel : lastKernel;
            weights.push_back(
                reordered(memory::desc({w, in, 1}, kF32, Tag::oiw), values.data() + s * slice * in, k.weights));
            if (!biasValues.empty())
                bias.push_back(ownedCopy(memory::desc({w}, kF32, Tag::a), std::span(biasValues).subspan(s * slice, w)));
        }
        values = std::vector<float>();
    }

    void run(ConstMatrixView x, MatrixView y) {
        plan(x.rows);
        const int64_t rowTiles = ceilDiv(x.rows, rowsPerTile), n = slices();
        ComputePool::shared().parallelFor(rowTiles * n, [&](int64_t i) {
            const int64_t r0 = (i / n) * rowsPerTile, s = i % n;
            const int64_t rows = std::min(rowsPerTile, x.rows - r0), w = width(s);
            ThreadBuffers& buffers = threadBuffers();
            const float* src = x.row(r0);
            if (rows != rowsPerTile || x.stride != in) {
                float* staged = buffers.in.floats(rowsPerTile * in);
                for (int64_t r = 0; r < rows; ++r) std::memcpy(staged + r * in, x.row(r0 + r), in * sizeof(float));
                std::fill(staged + rows * in, staged + rowsPerTile * in, 0.0f);
                src = staged;
            }
            float* result = buffers.out.floats(rowsPerTile * w);
            (w == slice ? kernel : lastKernel).run(src, weights[s], bias.empty() ? nullptr : &bias[s], result);
            for (int64_t r = 0; r < rows; ++r) {
                float* to = y.row(r0 + r) + s * slice;
                const float* from = result + r * w;
                if (options.accumulate)
                    for (int64_t j = 0; j < w; ++j) to[j] += from[j];
                else
                    std::memcpy(to, from, w * sizeof(float));
            }
        });
    }
};

Linear::Linear(std::vector<float> weights, std::span<const float> bias, int64_t out, int64_t in, Options options)
    : impl_(std::make_unique<Impl>(std::move(weights), bias, out, in, options)) {}
Linear::~Linear() = default;
Linear::Linear(Linear&&) noexcept = default;
Linear& Linear::operator=(Linear&&) noexcept = default;
int64_t Linear::in() const {
    return impl_->in;
}
int64_t Linear::out() const {
    return impl_->out;
}

void Linear::prepare(int64_t rows) {
    if (rows > 0) impl_->plan(rows);
}

void Linear::run(ConstMatrixView x, MatrixView y) {
    if (x.cols != impl_->in || y.cols != impl_->out || x.rows != y.rows)
        throw std::invalid_argument("Linear: view sizes do not match");
    if (x.rows == 0) return;
    impl_->run(x, y);
}

uint64_t kernelsMade() {
    return gKernelsMade.load(std::memory_order_relaxed);
}

const char* isaName() {
    switch (dnnl::get_effective_cpu_isa()) {
        case dnnl::cpu_isa::sse41:
            return "sse41";
        case dnnl::cpu_isa::avx:
            return "avx";
        case dnnl::cpu_isa::avx2:
            return "avx2";
        case dnnl::cpu_isa::avx2_vnni:
            return "avx2_vnni";
        case dnnl::cpu_isa::avx512_core:
            return "avx512_core";
        case dnnl::cpu_isa::avx512_core_vnni:
            return "avx512_core_vnni";
        case dnnl::cpu_isa::avx512_core_bf16:
            return "avx512_core_bf16";
        case dnnl::cpu_isa::avx512_core_amx:
            return "avx512_core_amx";
        default:
            return "other";
    }
}

}  // namespace vantorelle::cpu
