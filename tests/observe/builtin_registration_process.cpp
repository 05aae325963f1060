// Each test here runs in a process of its own (one per test, by CTest), so it sees the registry before the built-in
// models were registered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "observe/model_registry.h"
#include "support/failing_allocator.h"
#include "support/failing_allocator_definition.h"

namespace velmor {
namespace {

void expect_everything_registered() {
  ModelEntry<PrecessionProvider> p;
  ModelEntry<NutationProvider> n;
  ModelEntry<AberrationProvider> a;
  EXPECT_TRUE(find_precession_model(-1, &p) && p.id == 1);
  EXPECT_TRUE(find_nutation_model(-1, &n) && n.id == 0);
  EXPECT_TRUE(find_aberration_model(-1, &a) && a.id == 0);
  LunarRadiusRecord radius;
  EXPECT_TRUE(find_lunar_radius(1, &radius));
  ShadowEnlargementRecord shadow;
  EXPECT_TRUE(find_shadow_enlargement(-1, &shadow) && shadow.id == 1);
  VisibilityModelRecord visibility;
  EXPECT_TRUE(find_visibility_model(1, &visibility));
  EXPECT_NE(registry_delta_t(0, 441, SplitJulianDate{2451545, 0.0}, nullptr, nullptr), 0.0);
}

TEST(BuiltinRegistration, FirstLookupRegistersEverything) {
  ModelEntry<PrecessionProvider> p;
  ASSERT_TRUE(find_precession_model(-1, &p));
  EXPECT_EQ(p.id, 1);
  expect_everything_registered();
}

// A registration cut short by memory exhaustion lets no exception out, and the next call completes it.
TEST(BuiltinRegistration, InterruptedRegistrationRerunsSafely) {
  for (const long allowed : {0L, 3L, 12L, 25L}) {
    test_support::FailAllocationsAfter limit(allowed);
    ensure_builtin_models();
    ModelEntry<PrecessionProvider> p;
    find_precession_model(-1, &p);
  }
  expect_everything_registered();
}

// While one thread registers the built-ins, another thread's checked order change waits for it, then takes effect;
// it is neither refused (the built-ins not yet there) nor overwritten by the registration's own order.
std::atomic<bool> registering_thread_paused{false};
std::atomic<bool> other_thread_returned{false};

void pause_inside_registration() {
  registering_thread_paused = true;
  // Give the other thread ample time to finish if nothing makes it wait; the outcome checked below does not depend
  // on this wait, only the chance of seeing a fault does.
  for (int i = 0; i < 300 && !other_thread_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(BuiltinRegistration, OtherThreadsWaitForTheRegistration) {
  std::thread registering([] {
    test_support::allocation_hook = pause_inside_registration;
    ensure_builtin_models();
    test_support::allocation_hook = nullptr;
    registering_thread_paused = true;  // run in one process after the other tests, nothing was left to register
  });
  bool accepted = false;
  std::thread other([&accepted] {
    while (!registering_thread_paused) std::this_thread::yield();
    const std::int32_t order[] = {0};
    accepted = set_precession_model_order(order, 1);
    other_thread_returned = true;
  });
  registering.join();
  other.join();
  EXPECT_TRUE(accepted);
  ModelEntry<PrecessionProvider> p;
  ASSERT_TRUE(find_precession_model(-1, &p));
  EXPECT_EQ(p.id, 0);
}

}  // namespace
}  // namespace velmor
