#include "engine/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace vantorelle {

void adviseHugePages(void* data, size_t bytes) noexcept {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (start + bytes) & ~(kHuge - 1);
    // Only a hint: a kernel without transparent huge pages refuses it and nothing changes.
    if (data && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

TrimHeapOnDestruction::~TrimHeapOnDestruction() {
    malloc_trim(0);
}

}  // namespace vantorelle
