#pragma once

// One deleter shape for C libraries whose free function takes the pointer, so that each handle has one owner and its
// release is written once:
//
//     using GstSamplePtr = std::unique_ptr<GstSample, CFree<&gst_sample_unref>>;

namespace vantorelle {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

}  // namespace vantorelle
