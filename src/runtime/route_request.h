#pragma once
#include <cstdint>

#include "time/split_date.h"

namespace velmor {

struct RoutePolicy;

// A state query of the runtime: `target` relative to `center` in `frame` at TDB instant `time`.
struct RouteRequest {
  std::int32_t target = 0;  // NAIF body codes
  std::int32_t center = 0;
  std::int32_t frame = 1;         // routes exist for frame 1 only, and only frame 1 is composed
  SplitJulianDate time{0, 0.0};   // TDB
  std::int32_t parts = 1;         // bits 1 position, 2 velocity, 4 acceleration
  std::uint64_t policy_key = 0;   // key in the runtime's policy map
  const RoutePolicy* policy = nullptr;  // null: the policy of `policy_key` (runtime) or the context's default
  bool report_route = false;      // fill the answering route into the result
};

}  // namespace velmor
