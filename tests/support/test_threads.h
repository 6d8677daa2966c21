#pragma once

#include <omp.h>

#include <cstdlib>

namespace vantorelle::testing {

// ctest runs many tests side by side on a few cores. An OpenMP region with a thread per core then waits on
// whichever thread the scheduler set aside, a whole time slice per region, and a test crawls. Tests keep to two
// threads unless OMP_NUM_THREADS says otherwise.
inline const bool kTestThreadsLimited = [] {
    if (!std::getenv("OMP_NUM_THREADS")) omp_set_num_threads(2);
    return true;
}();

}  // namespace vantorelle::testing
