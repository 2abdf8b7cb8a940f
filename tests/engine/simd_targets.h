// The SIMD targets that the fast tests sweep: those the engine's kernels were compiled for
// (asked of the engine, not of this test's own build) that this CPU can run.
#ifndef SORVANE_TESTS_ENGINE_SIMD_TARGETS_H_
#define SORVANE_TESTS_ENGINE_SIMD_TARGETS_H_

#include <hwy/targets.h>

#include <cstdint>
#include <vector>

#include "fast/row_kernels.h"

namespace sorvane::testing {

inline std::vector<int64_t> sweep_targets() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t supported = hwy::SupportedTargets();
  std::vector<int64_t> result;
  for (int64_t t : fast::compiled_targets()) {
    if ((t & supported) != 0) result.push_back(t);
  }
  return result;
}

}  // namespace sorvane::testing

#endif  // SORVANE_TESTS_ENGINE_SIMD_TARGETS_H_
