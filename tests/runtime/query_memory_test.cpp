#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "runtime/composition.h"
#include "runtime/route_query.h"
#include "runtime/route_query_support.h"
#include "support/failing_allocator.h"

namespace velmor {
namespace {

using testing_support::QueryFixture;
using testing_support::request;
using testing_support::spk_data;
using testing_support::spk_kernel_routes;
using testing_support::tdb;

// Every query step returns a status, never an exception, however early memory runs out: each entry point is run
// with its allocations failing after 0, 1, 2, ... successes until it gets through. The kernel's routes
// carry a path, so every copy of a route into a result allocates.
TEST(QueryMemory, ExhaustedMemoryIsAStatusOnEveryEntryPoint) {
  QueryFixture f;
  for (const EphemerisRoute& r : spk_kernel_routes(spk_data("de421_excerpt.bsp"))) {
    ASSERT_TRUE(add_route(&f.registry, r));
  }
  const SplitJulianDate t = tdb(2451550.0);
  const RouteSpec& de421 = *std::find_if(f.policies.at(0).specs.begin(), f.policies.at(0).specs.end(),
                                         [](const RouteSpec& s) { return s.source_id == spk_product_key(0, 421); });
  using Call = std::function<StatusCode(StateResult*, EphemerisDiagnostic*)>;
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"query_state_by_policy",
       [&](StateResult* r, EphemerisDiagnostic* d) { return query_state_by_policy(&f.context, request(10, 399, t), r, d); }},
      {"query_direct_state",
       [&](StateResult* r, EphemerisDiagnostic* d) { return query_direct_state(&f.context, request(301, 399, t), r, d); }},
      {"query_state_via_spec",
       [&](StateResult* r, EphemerisDiagnostic* d) {
         return query_state_via_spec(&f.context, request(10, 399, t), de421, r, d);
       }},
      {"evaluate_route_spec",
       [&](StateResult* r, EphemerisDiagnostic* d) {
         SpecFlags flags;
         return evaluate_route_spec(&f.context, request(301, 399, t), de421, r, &flags, d);
       }},
      {"heliocentric_state",
       [&](StateResult* r, EphemerisDiagnostic* d) {
         SpecFlags flags;
         return heliocentric_state(&f.context, 399, 1, t, 3, 0, de421, true, r, &flags, d);
       }},
      {"derive_earth_state",
       [&](StateResult* r, EphemerisDiagnostic* d) { return derive_earth_state(&f.context, request(399, 10, t), r, d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(c.call(&r, &d), kStatusOk);  // warms the blocks, so only the answer's own copies allocate below
    bool through = false;
    for (long allowed = 0; allowed < 200 && !through; ++allowed) {
      SCOPED_TRACE(allowed);
      StatusCode s = kStatusOk;
      try {
        test_support::FailAllocationsAfter fail(allowed);
        s = c.call(&r, &d);
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "std::bad_alloc escaped";
        break;
      }
      // The SPK evaluation itself allocates and reports a failure as a refused evaluation, so the status of a
      // failed call is not always -2; it is always a failure, and the diagnostic holds it.
      if (s == kStatusOk) through = true;
      EXPECT_EQ(d.status, s);
    }
    EXPECT_TRUE(through);
  }
}

}  // namespace
}  // namespace velmor
