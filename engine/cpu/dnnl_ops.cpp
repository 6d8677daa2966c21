#include "engine/cpu/dnnl_ops.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dnnl.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorelle::cpu {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
constexpr auto kF32 = memory::data_type::f32;

dnnl::engine& cpuEngine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

dnnl::stream& cpuStream() {
    thread_local dnnl::stream s(cpuEngine());
    return s;
}

memory wrap(const memory::desc& md, const float* p) {
    return memory(md, cpuEngine(), const_cast<float*>(p));
}

memory ownedCopy(const memory::desc& md, std::span<const float> values) {
    memory m(md, cpuEngine());
    if (md.get_size() != values.size() * sizeof(float)) throw std::invalid_argument("weight count does not match");
    std::memcpy(m.get_data_handle(), values.data(), values.size_bytes());
    return m;
}

// A product's weights, held once. The values handed over are used in place until the first primitive picks the
// layout its kernel wants (format `any`) and they are reordered into it; every later size first tries a layout
// already held, so the weights are not copied again for each size a model runs at.
class WeightStore {
public:
    WeightStore(memory::dims dims, const memory::desc& stored, std::vector<float> values)
        : dims_(std::move(dims)), values_(std::move(values)) {
        if (stored.get_size() != values_.size() * sizeof(float))
            throw std::invalid_argument("weight count does not match");
        layouts_.push_back(wrap(stored, values_.data()));
    }

    // make(weightsDesc) builds a primitive descriptor; it throws dnnl::error when that layout has no kernel.
    template <class Pd, class Make>
    std::pair<Pd, memory> primitiveFor(Make make) {
        if (chosen_) {
            for (const memory& m : layouts_) {
                try {
                    return {make(m.get_desc()), m};
                } catch (const dnnl::error&) {
                }
            }
        }
        Pd pd = make(memory::desc(dims_, kF32, Tag::any));
        const memory::desc want = pd.weights_desc();
        for (const memory& m : layouts_) {
            if (m.get_desc() != want) continue;
            // A kernel now reads this layout: the values as stored, if it is them, must stay.
            chosen_ = true;
            return {pd, m};
        }
        memory m(want, cpuEngine());
        dnnl::reorder(layouts_.front(), m).execute(cpuStream(), layouts_.front(), m);
        cpuStream().wait();
        // The values as stored are dropped once a kernel's layout holds them.
        if (!chosen_) {
            layouts_.clear();
            values_ = std::vector<float>();  // `= {}` would keep the capacity
        }
        chosen_ = true;
        layouts_.push_back(m);
        return {pd, m};
    }

private:
    memory::dims dims_;
    std::vector<float> values_;  // as handed over, until a kernel's layout replaces them
    std::vector<memory> layouts_;
    bool chosen_ = false;
};

// oneDNN's default keeps kernels' scratch memory per thread, booked when a primitive is made; a primitive made on one
// thread and run on another (the voice build prepares its encoder on the main thread and runs it on a pool thread)
// then works in scratch sized for something else: the grouped convolution of the encoder's positional embedding
// crashed that way on AVX2 machines. Each op object keeps its own scratch instead. An object serves one thread at a
// time, so one buffer, as large as its largest primitive asks, serves every size it runs at.
class Scratchpad {
public:
    static dnnl::primitive_attr attr() {
        dnnl::primitive_attr a;
        a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        return a;
    }

    void reserve(const memory::desc& d) {
        const size_t bytes = d.get_size();
        if (bytes <= size_) return;
        // 64-byte aligned, as oneDNN's own allocations are.
        buffer_.reset(static_cast<std::byte*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
        if (!buffer_) throw std::bad_alloc();
        size_ = bytes;
    }

    // Call after reserve(d).
    memory memoryFor(const memory::desc& d) { return memory(d, cpuEngine(), buffer_.get()); }

private:
    struct Free {
        void operator()(std::byte* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> buffer_;
    size_t size_ = 0;
};

dnnl::post_ops postOps(Activation activation, bool accumulate) {
    dnnl::post_ops po;
    if (accumulate) po.append_sum(1.0f);
    if (activation == Activation::gelu) po.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    return po;
}

}  // namespace

// ---- Linear ----

struct Linear::Impl {
    struct Sized {
        int64_t rows, xStride, yStride;
        dnnl::matmul prim;
        memory weights;
        memory::desc src, dst, scratch;
    };

    int64_t out, in;
    Options options;
    WeightStore weights;
    std::optional<memory> bias;
    std::vector<Sized> sizes;
    Scratchpad scratchpad;

    Impl(std::vector<float> w, std::span<const float> b, int64_t o, int64_t i, Options opt)
        : out(o), in(i), options(opt), weights({i, o}, memory::desc({i, o}, kF32, memory::dims{1, i}), std::move(w)) {
        if (options.accumulate && options.activation != Activation::none)
            throw std::invalid_argument("Linear: activation and accumulation do not combine");
        if (!b.empty()) bias = ownedCopy(memory::desc({1, o}, kF32, Tag::ab), b);
    }

    Sized& sized(int64_t rows, int64_t xStride, int64_t yStride) {
        for (Sized& s : sizes)
            if (s.rows == rows && s.xStride == xStride && s.yStride == yStride) return s;
        const memory::desc src({rows, in}, kF32, memory::dims{xStride, 1});
        const memory::desc dst({rows, out}, kF32, memory::dims{yStride, 1});
        const memory::desc biasDesc = bias ? bias->get_desc() : memory::desc();
        dnnl::primitive_attr attr = Scratchpad::attr();
        attr.set_post_ops(postOps(options.activation, options.accumulate));
        auto [pd, w] = weights.primitiveFor<dnnl::matmul::primitive_desc>([&](const memory::desc& wd) {
            return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wd, biasDesc, dst), attr, cpuEngine());
        });
        scratchpad.reserve(pd.scratchpad_desc());
        sizes.push_back({rows, xStride, yStride, dnnl::matmul(pd), w, src, dst, pd.scratchpad_desc()});
        return sizes.back();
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
    if (rows > 0) impl_->sized(rows, impl_->in, impl_->out);
}

void Linear::run(ConstMatrixView x, MatrixView y) {
    if (x.cols != impl_->in || y.cols != impl_->out || x.rows != y.rows)
        throw std::invalid_argument("Linear: view sizes do not match");
    if (x.rows == 0) return;
    Impl::Sized& s = impl_->sized(x.rows, x.stride, y.stride);
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, wrap(s.src, x.data)}, {DNNL_ARG_WEIGHTS, s.weights}, {DNNL_ARG_DST, wrap(s.dst, y.data)}};
    if (impl_->bias) args.emplace(DNNL_ARG_BIAS, *impl_->bias);
    args.emplace(DNNL_ARG_SCRATCHPAD, impl_->scratchpad.memoryFor(s.scratch));
    s.prim.execute(cpuStream(), args);
    cpuStream().wait();
}

// ---- Matmul ----

struct Matmul::Impl {
    dnnl::matmul prim;
    memory::desc a, b, c, scratch;
    Scratchpad scratchpad;
};

Matmul::Matmul(const Shape& s) : impl_(std::make_unique<Impl>()) {
    impl_->a = memory::desc({s.batch, s.m, s.k}, kF32, memory::dims{s.a.batch, s.a.row, s.a.col});
    impl_->b = memory::desc({s.batch, s.k, s.n}, kF32, memory::dims{s.b.batch, s.b.row, s.b.col});
    impl_->c = memory::desc({s.batch, s.m, s.n}, kF32, memory::dims{s.c.batch, s.c.row, s.c.col});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(impl_->a, impl_->b, impl_->c), Scratchpad::attr(),
                                          cpuEngine());
    impl_->scratch = pd.scratchpad_desc();
    impl_->scratchpad.reserve(impl_->scratch);
    impl_->prim = dnnl::matmul(pd);
}
Matmul::~Matmul() = default;
Matmul::Matmul(Matmul&&) noexcept = default;
Matmul& Matmul::operator=(Matmul&&) noexcept = default;

void Matmul::run(const float* a, const float* b, float* c) {
    impl_->prim.execute(cpuStream(), {{DNNL_ARG_SRC, wrap(impl_->a, a)},
                                      {DNNL_ARG_WEIGHTS, wrap(impl_->b, b)},
                                      {DNNL_ARG_DST, wrap(impl_->c, c)},
                                      {DNNL_ARG_SCRATCHPAD, impl_->scratchpad.memoryFor(impl_->scratch)}});
    cpuStream().wait();
}

// ---- convolutions ----

namespace {

memory::desc signalDesc(int64_t batch, int64_t channels, int64_t length, Layout layout) {
    return memory::desc({batch, channels, length}, kF32, layout == Layout::channelsFirst ? Tag::ncw : Tag::nwc);
}

void checkParams(const ConvParams& p, size_t weightCount, size_t biasCount, bool transposed) {
    const bool ok = p.in > 0 && p.out > 0 && p.kernel > 0 && p.stride > 0 && p.dilation > 0 && p.groups > 0 &&
                    p.in % p.groups == 0 && p.out % p.groups == 0 && p.padLeft >= 0 && p.padRight >= 0 &&
                    (!transposed || (p.groups == 1 && p.dilation == 1)) &&
                    weightCount == static_cast<size_t>(p.out * (p.in / p.groups) * p.kernel) &&
                    (biasCount == 0 || biasCount == static_cast<size_t>(p.out));
    if (!ok) throw std::invalid_argument("convolution parameters and weights do not agree");
}

// Shared by both convolution kinds: one primitive per (batch, length), weights held once.
template <class Prim, class Pd>
struct ConvCore {
    struct Sized {
        int64_t batch, length, outLength;
        Prim prim;
        memory weights;
        memory::desc src, dst, scratch;
    };

    ConvParams params;
    WeightStore weights;
    std::optional<memory> bias;
    std::vector<Sized> sizes;
    Scratchpad scratchpad;

    ConvCore(const ConvParams& p, memory::dims dims, const memory::desc& stored, std::vector<float> w,
             std::span<const float> b)
        : params(p), weights(std::move(dims), stored, std::move(w)) {
        if (!b.empty()) bias = ownedCopy(memory::desc({p.out}, kF32, Tag::a), b);
    }

    template <class MakeDesc>
    Sized& sized(int64_t batch, int64_t length, int64_t outLength, MakeDesc makeDesc) {
        for (Sized& c : sizes)
            if (c.batch == batch && c.length == length) return c;
        const memory::desc srcDesc = signalDesc(batch, params.in, length, params.layout);
        const memory::desc dstDesc = signalDesc(batch, params.out, outLength, params.layout);
        const memory::desc biasDesc = bias ? bias->get_desc() : memory::desc();
        dnnl::post_ops po;
        if (params.accumulate) po.append_sum(1.0f);
        if (params.leakySlope) po.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, *params.leakySlope, 0.0f);
        dnnl::primitive_attr attr = Scratchpad::attr();
        attr.set_post_ops(po);
        auto [pd, w] = weights.template primitiveFor<Pd>(
            [&](const memory::desc& wd) { return Pd(makeDesc(srcDesc, wd, biasDesc, dstDesc), attr, cpuEngine()); });
        scratchpad.reserve(pd.scratchpad_desc());
        sizes.push_back({batch, length, outLength, Prim(pd), w, srcDesc, dstDesc, pd.scratchpad_desc()});
        return sizes.back();
    }

    template <class MakeDesc>
    void run(const float* src, float* dst, int64_t batch, int64_t length, int64_t outLength, MakeDesc makeDesc) {
        if (batch <= 0 || outLength <= 0) return;
        Sized* s = &sized(batch, length, outLength, makeDesc);
        std::unordered_map<int, memory> args{
            {DNNL_ARG_SRC, wrap(s->src, src)}, {DNNL_ARG_WEIGHTS, s->weights}, {DNNL_ARG_DST, wrap(s->dst, dst)}};
        if (bias) args.emplace(DNNL_ARG_BIAS, *bias);
        args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad.memoryFor(s->scratch));
        s->prim.execute(cpuStream(), args);
        cpuStream().wait();
    }
};

}  // namespace

struct Conv1d::Impl : ConvCore<dnnl::convolution_forward, dnnl::convolution_forward::primitive_desc> {
    using ConvCore::ConvCore;
};

namespace {

memory::dims convWeightDims(const ConvParams& p) {
    if (p.groups == 1) return {p.out, p.in, p.kernel};
    return {p.groups, p.out / p.groups, p.in / p.groups, p.kernel};
}

}  // namespace

Conv1d::Conv1d(const ConvParams& p, std::vector<float> weights, std::span<const float> bias) {
    checkParams(p, weights.size(), bias.size(), false);
    const memory::dims dims = convWeightDims(p);
    const memory::desc stored(dims, kF32, p.groups == 1 ? Tag::oiw : Tag::goiw);
    impl_ = std::make_unique<Impl>(p, dims, stored, std::move(weights), bias);
}
Conv1d::~Conv1d() = default;
Conv1d::Conv1d(Conv1d&&) noexcept = default;
Conv1d& Conv1d::operator=(Conv1d&&) noexcept = default;
const ConvParams& Conv1d::params() const {
    return impl_->params;
}

int64_t Conv1d::outputLength(int64_t length) const {
    const ConvParams& p = impl_->params;
    const int64_t span = length + p.padLeft + p.padRight - p.dilation * (p.kernel - 1) - 1;
    return span < 0 ? 0 : span / p.stride + 1;
}

namespace {

auto convDesc(const ConvParams& p) {
    return [&p](const memory::desc& s, const memory::desc& w, const memory::desc& b, const memory::desc& d) {
        return dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                               s, w, b, d, {p.stride}, {p.dilation - 1}, {p.padLeft}, {p.padRight});
    };
}

auto deconvDesc(const ConvParams& p) {
    return [&p](const memory::desc& s, const memory::desc& w, const memory::desc& b, const memory::desc& d) {
        return dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::deconvolution_direct, s, w, b, d, {p.stride},
                                                 {p.padLeft}, {p.padRight});
    };
}

}  // namespace

void Conv1d::prepare(int64_t batch, int64_t length) {
    const int64_t out = outputLength(length);
    if (batch > 0 && out > 0) impl_->sized(batch, length, out, convDesc(impl_->params));
}

void Conv1d::run(const float* src, float* dst, int64_t batch, int64_t length) {
    impl_->run(src, dst, batch, length, outputLength(length), convDesc(impl_->params));
}

struct ConvTranspose1d::Impl : ConvCore<dnnl::deconvolution_forward, dnnl::deconvolution_forward::primitive_desc> {
    using ConvCore::ConvCore;
};

ConvTranspose1d::ConvTranspose1d(const ConvParams& p, std::vector<float> weights, std::span<const float> bias) {
    checkParams(p, weights.size(), bias.size(), true);
    // Stored input channels first: [in, out, kernel] seen as the [out, in, kernel] oneDNN asks for.
    const memory::dims dims{p.out, p.in, p.kernel};
    const memory::desc stored(dims, kF32, memory::dims{p.kernel, p.out * p.kernel, 1});
    impl_ = std::make_unique<Impl>(p, dims, stored, std::move(weights), bias);
}
ConvTranspose1d::~ConvTranspose1d() = default;
ConvTranspose1d::ConvTranspose1d(ConvTranspose1d&&) noexcept = default;
ConvTranspose1d& ConvTranspose1d::operator=(ConvTranspose1d&&) noexcept = default;
const ConvParams& ConvTranspose1d::params() const {
    return impl_->params;
}

int64_t ConvTranspose1d::outputLength(int64_t length) const {
    const ConvParams& p = impl_->params;
    return length <= 0 ? 0 : (length - 1) * p.stride - p.padLeft - p.padRight + p.kernel;
}

void ConvTranspose1d::prepare(int64_t batch, int64_t length) {
    const int64_t out = outputLength(length);
    if (batch > 0 && out > 0) impl_->sized(batch, length, out, deconvDesc(impl_->params));
}

void ConvTranspose1d::run(const float* src, float* dst, int64_t batch, int64_t length) {
    impl_->run(src, dst, batch, length, outputLength(length), deconvDesc(impl_->params));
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
