#pragma once

#include <cstddef>
#include <vector>

namespace vantorelle {

// First touches of fresh memory cost a page fault per 4 KiB; on virtual machines that is ~15 µs each, so filling a
// 64 MiB buffer spent most of its time faulting (230 ms measured, 5 ms with huge pages). Call this on a large
// allocation before first writing it: the kernel then backs its 2 MiB-aligned interior with huge pages where it can.
void adviseHugePages(void* data, size_t bytes) noexcept;

// Hands the heap's free memory back to the system (glibc keeps freed memory for reuse otherwise). Put one as the first
// member of an object that frees a lot when it goes: members are destroyed in reverse order, so it trims last.
struct TrimHeapOnDestruction {
    TrimHeapOnDestruction() = default;
    TrimHeapOnDestruction(const TrimHeapOnDestruction&) = default;
    TrimHeapOnDestruction& operator=(const TrimHeapOnDestruction&) = default;
    ~TrimHeapOnDestruction();
};

// A vector of n zeroed elements whose storage was advised before being touched.
template <class T>
std::vector<T> zeroedLargeVector(size_t n) {
    std::vector<T> v;
    v.reserve(n);
    adviseHugePages(v.data(), n * sizeof(T));
    v.resize(n);
    return v;
}

}  // namespace vantorelle
