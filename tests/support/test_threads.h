#pragma once

#include <omp.h>

#include <cstdlib>

#include "engine/cpu/compute_pool.h"

namespace vantorelle::testing {

// ctest runs many tests side by side on a few cores. A loop spread over a thread per core then waits on whichever
// thread the scheduler set aside, and a test crawls. Tests keep to two threads, in the engine's pool and in OpenMP
// (which Eigen's products use), unless OMP_NUM_THREADS says otherwise.
inline const bool kTestThreadsLimited = [] {
    if (!std::getenv("OMP_NUM_THREADS")) {
        omp_set_num_threads(2);
        cpu::ComputePool::shared().setThreads(2);
    }
    return true;
}();

}  // namespace vantorelle::testing
