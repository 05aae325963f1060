#include "observe/query_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "observe/observe_constants.h"
#include "runtime/ephemeris_runtime.h"
#include "support/failing_allocator.h"

namespace velmor {
namespace {

TEST(QueryContext, SetBits) {
  QueryContext c;
  ASSERT_EQ(set_bits_set(&c, 13), 0);
  ASSERT_EQ(c.set_bits.size(), 2u);
  EXPECT_EQ(c.set_bits[0], 0);
  EXPECT_EQ(c.set_bits[1], 0x20);
  EXPECT_TRUE(set_bits_test(&c, 13));
  set_bits_clear(&c, 13);
  EXPECT_TRUE(c.set_bits.empty());

  // Clearing a bit in the middle keeps the length while a later byte is non-zero.
  ASSERT_EQ(set_bits_set(&c, 2), 0);
  ASSERT_EQ(set_bits_set(&c, 20), 0);
  set_bits_clear(&c, 2);
  EXPECT_EQ(c.set_bits.size(), 3u);
  EXPECT_FALSE(set_bits_test(&c, 2));
  EXPECT_TRUE(set_bits_test(&c, 20));
  set_bits_clear(&c, 20);
  EXPECT_TRUE(c.set_bits.empty());
  set_bits_clear(&c, 9999);  // beyond the end: nothing happens

  const std::uint64_t limit = std::uint64_t{1} << 61;
  EXPECT_FALSE(set_bits_test(&c, limit));
  EXPECT_EQ(set_bits_set(&c, limit), -1);
  EXPECT_EQ(set_bits_set(nullptr, 1), -1);
  // Just below 2^61 would ask for 2^58 bytes, and a mid-sized n for a huge zero-filled array: both refused at once
  // with the array unchanged; the last bit inside 1 MiB is accepted.
  for (const std::uint64_t n : {limit - 1, std::uint64_t{8} << 20, std::uint64_t{1} << 40}) {
    EXPECT_EQ(set_bits_set(&c, n), -2) << n;
    EXPECT_TRUE(c.set_bits.empty());
  }
  ASSERT_EQ(set_bits_set(&c, (std::uint64_t{8} << 20) - 1), 0);
  EXPECT_EQ(c.set_bits.size(), std::size_t{1} << 20);
  set_bits_clear(&c, (std::uint64_t{8} << 20) - 1);
  EXPECT_TRUE(c.set_bits.empty());
  // A failed growth leaves the array as it was.
  QueryContext fresh;
  ASSERT_EQ(set_bits_set(&fresh, 3), 0);
  fresh.set_bits.shrink_to_fit();
  StatusCode status = 0;
  {
    test_support::FailAllocationsAfter none(0);
    status = set_bits_set(&fresh, 100);
  }
  EXPECT_EQ(status, -2);
  EXPECT_EQ(fresh.set_bits.size(), 1u);
  EXPECT_EQ(fresh.set_bits[0], 0x08);
}

TEST(QueryContext, DefaultsAndTheDefaultCopy) {
  QueryContext c;
  query_context_init(&c);
  EXPECT_EQ(c.settings.options, 5u);
  EXPECT_EQ(c.settings.frame_kind, 2);
  EXPECT_EQ(c.settings.light_time_iterations, 8);
  EXPECT_EQ(c.settings.light_time_tolerance, 1e-13);
  EXPECT_EQ(c.settings.derivative_step, 0.001);
  EXPECT_EQ(c.settings.deflector_index, -1);
  EXPECT_EQ(c.models.precession_model, -1);
  EXPECT_EQ(c.models.nutation_model, -1);
  EXPECT_EQ(c.observer_body, 399);
  EXPECT_EQ(c.route_center_body, 10);
  EXPECT_NE(c.policy, nullptr);
  EXPECT_EQ(c.policy, runtime_find_policy(0));
  EXPECT_EQ(c.settings.model_selection, &c.models);

  QueryContext copy;
  copy.settings.deflector_count = 7;
  ASSERT_EQ(copy_default_query_context(&copy), 0);
  EXPECT_EQ(copy.settings.deflectors, nullptr);
  EXPECT_EQ(copy.settings.deflector_count, 0u);
  EXPECT_EQ(copy.settings.model_selection, &copy.models);
  EXPECT_EQ(copy.policy, runtime_find_policy(0));
  EXPECT_EQ(copy_default_query_context(nullptr), -1);
}

// Copies and moves aim the model selection at their own models, however the context is held.
TEST(QueryContext, CopiesReaimTheModelSelection) {
  QueryContext original;
  ASSERT_EQ(copy_default_query_context(&original), 0);
  original.models.nutation_model = 1;
  ASSERT_EQ(set_bits_set(&original, 5), 0);

  auto aimed_at_own = [](const QueryContext& c) { return c.settings.model_selection == &c.models; };
  const QueryContext by_value = original;
  EXPECT_TRUE(aimed_at_own(by_value));
  EXPECT_EQ(by_value.settings.model_selection->nutation_model, 1);
  EXPECT_EQ(by_value.set_bits, original.set_bits);
  QueryContext assigned;
  assigned = original;
  EXPECT_TRUE(aimed_at_own(assigned));
  QueryContext moved = std::move(assigned);
  EXPECT_TRUE(aimed_at_own(moved));
  QueryContext move_assigned;
  move_assigned = std::move(moved);
  EXPECT_TRUE(aimed_at_own(move_assigned));

  std::vector<QueryContext> contexts;
  for (int i = 0; i < 40; ++i) contexts.push_back(original);  // reallocations move the earlier ones
  contexts.erase(contexts.begin());                          // and assignment shifts the rest
  for (const auto& c : contexts) EXPECT_TRUE(aimed_at_own(c));

  struct Holder {
    int zone = 480;
    QueryContext context;
  };
  const Holder holder{480, original};
  const Holder holder_copy = holder;
  EXPECT_TRUE(aimed_at_own(holder_copy.context));
  auto heap = std::make_unique<Holder>(holder);
  const Holder from_heap = std::move(*heap);
  heap.reset();
  EXPECT_TRUE(aimed_at_own(from_heap.context));
  EXPECT_EQ(from_heap.context.settings.model_selection->nutation_model, 1);
}

TEST(QueryContext, SetBodiesClearsTheObserverOffsets) {
  QueryContext c;
  c.settings.options |= 0x100;
  for (double& v : c.settings.observer_offsets) v = 1.5;
  ASSERT_EQ(set_bits_set(&c, 2), 0);
  ASSERT_EQ(set_bits_set(&c, 3), 0);
  ASSERT_EQ(set_bits_set(&c, 5), 0);
  ASSERT_EQ(query_context_set_bodies(&c, 399, 399), 0);
  EXPECT_EQ(c.observer_body, 399);
  EXPECT_EQ(c.route_center_body, 399);
  EXPECT_EQ(c.settings.options & 0x100, 0u);
  for (const double v : c.settings.observer_offsets) EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(set_bits_test(&c, 2));
  EXPECT_FALSE(set_bits_test(&c, 3));
  EXPECT_TRUE(set_bits_test(&c, 5));
  EXPECT_EQ(query_context_set_bodies(nullptr, 1, 2), -1);
}

// The deflector list and its bit go together: when the bit cannot be stored the call fails and changes nothing
// (a list without its bit would be ignored, and every apparent place refused later as a bad deflector list).
TEST(QueryContext, DefaultDeflectorsSetTheirBitFirst) {
  QueryContext c;
  StatusCode status = 0;
  {
    test_support::FailAllocationsAfter none(0);
    status = query_context_set_default_deflectors(&c);
  }
  EXPECT_EQ(status, -2);
  EXPECT_EQ(c.settings.deflectors, nullptr);
  EXPECT_EQ(c.settings.deflector_count, 0u);
  EXPECT_EQ(c.settings.deflector_index, -1);
  EXPECT_FALSE(set_bits_test(&c, 5));

  ASSERT_EQ(query_context_set_default_deflectors(&c), 0);
  EXPECT_TRUE(set_bits_test(&c, 5));
  ASSERT_EQ(c.settings.deflector_count, 1u);
  EXPECT_EQ(c.settings.deflector_index, 0);
  EXPECT_EQ(c.settings.deflectors[0].body, 10);
  EXPECT_EQ(c.settings.deflectors[0].schwarzschild_radius_au, 1.97412574336e-08);
  EXPECT_EQ(c.settings.deflectors[0].deflection_limiter, 0.0);
  EXPECT_EQ(query_context_set_default_deflectors(nullptr), -1);

  DeflectorEntry entry{5, 1.0, 2.0};
  clear_deflector_entry(&entry);
  EXPECT_EQ(entry.body, 0);
  EXPECT_EQ(entry.schwarzschild_radius_au, 0.0);
  EXPECT_EQ(entry.deflection_limiter, 0.0);
}

}  // namespace
}  // namespace velmor
