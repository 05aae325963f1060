/*
 * Tests of the process-wide model registry. They cover the built-in preference orders and value
 * records, checked changes to orders, delta T with corrections keyed by model and ephemeris pairs,
 * the TT/TDB models, refused registrations, a frame matrix that calls back into the registry, and
 * failed allocations. Because every test shares one registry, tests that change an order hold a
 * BuiltinOrders guard so that later tests again see the built-in heads. The allocation test first
 * makes sure the built-in models are present, so only its own stores meet the failing allocator.
 */
#include "observe/model_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "observe/builtin_models.h"
#include "support/failing_allocator.h"
#include "support/failing_allocator_definition.h"
#include "time/delta_t.h"
#include "time/nutation.h"
#include "time/precession.h"
#include "time/tdb_minus_tt.h"

namespace velmor {
namespace {

const SplitJulianDate kDate{2455000, 0.375};

// Restores the built-in preference orders after a test changed them.
struct BuiltinOrders {
  // Writes back the orders that BuiltinPreferenceOrders expects: precession 1 then 0, nutation 0
  // then 1, and aberration 0. As a destructor it also runs when an ASSERT leaves the test early.
  ~BuiltinOrders() {
    const std::int32_t precession[] = {1, 0}, nutation[] = {0, 1}, aberration[] = {0};
    set_precession_model_order(precession, 2);
    set_nutation_model_order(nutation, 2);
    set_aberration_model_order(aberration, 1);
  }
};

TEST(ModelRegistry, BuiltinPreferenceOrders) {
  ModelEntry<PrecessionProvider> p;
  ModelEntry<NutationProvider> n;
  ModelEntry<AberrationProvider> a;
  // An id of -1 asks for the head of the family's preference order rather than a fixed model.
  ASSERT_TRUE(find_precession_model(-1, &p));
  EXPECT_EQ(p.id, 1);
  ASSERT_TRUE(find_nutation_model(-1, &n));
  EXPECT_EQ(n.id, 0);
  ASSERT_TRUE(find_aberration_model(-1, &a));
  EXPECT_EQ(a.id, 0);
  ShadowEnlargementRecord shadow;
  ASSERT_TRUE(find_shadow_enlargement(-1, &shadow));
  EXPECT_EQ(shadow.id, 1);
  // Exact comparisons: the records must hand back their stored constants unchanged.
  EXPECT_EQ(shadow.earth_radius_factor, 1.0183068);
  ASSERT_TRUE(find_shadow_enlargement(3, &shadow));
  EXPECT_EQ(shadow.earth_radius_factor, 1.011764705882353);
  LunarRadiusRecord radius;
  ASSERT_TRUE(find_lunar_radius(0, &radius));
  EXPECT_EQ(radius.radius_km, 1738.09069733816);
  ASSERT_TRUE(find_lunar_radius(1, &radius));
  EXPECT_EQ(radius.radius_km, 1737.4);
  VisibilityModelRecord visibility;
  ASSERT_TRUE(find_visibility_model(1, &visibility));
  EXPECT_EQ(visibility.provider, evaluate_visibility_sky_brightness);
  EXPECT_EQ(visibility.settings[3], 1);
  EXPECT_EQ(visibility.step, 0.25);
  RefractionProvider refraction = nullptr;
  ASSERT_TRUE(find_refraction_model(4, &refraction));
  // Model 4 takes the humidity in percent and hands the fraction on.
  const RefractionInput in{0.2, 1000.0, 10.0, 50.0, 0.55, 0, 0.0};
  // The expected value passes 0.5, the fraction of the 50 percent humidity given in the input.
  EXPECT_EQ(refraction(&in), refraction_humidity_wavelength(0.2, 1000.0, 10.0, 0.5, 0.55));
}

TEST(ModelRegistry, CheckedOrders) {
  BuiltinOrders restore;
  ModelEntry<PrecessionProvider> p;
  const std::int32_t zero[] = {0};
  // A one-entry order makes model 0 the head, so the lookup by -1 follows it.
  ASSERT_TRUE(set_precession_model_order(zero, 1));
  ASSERT_TRUE(find_precession_model(-1, &p));
  EXPECT_EQ(p.id, 0);

  ModelEntry<NutationProvider> n;
  const std::int32_t one[] = {1}, twice[] = {0, 0}, unknown[] = {5};
  ASSERT_TRUE(set_nutation_model_order(one, 1));
  // Refused cases: an id listed twice, an id the family does not hold, and a null list.
  EXPECT_FALSE(set_nutation_model_order(twice, 2));
  EXPECT_FALSE(set_nutation_model_order(unknown, 1));
  EXPECT_FALSE(set_nutation_model_order(nullptr, 1));
  // A count far beyond the family is refused before the list is read.
  EXPECT_FALSE(set_nutation_model_order(one, std::uint64_t{1} << 62));
  ASSERT_TRUE(find_nutation_model(-1, &n));
  EXPECT_EQ(n.id, 1) << "a refused order leaves the order as it was";
  // An empty order is accepted; after it no head exists, so lookup by -1, a call through it and a
  // lookup with a null out all fail.
  ASSERT_TRUE(set_nutation_model_order(one, 0));
  EXPECT_FALSE(find_nutation_model(-1, &n));
  EXPECT_FALSE(call_nutation_model(-1, kDate, nullptr, nullptr));
  EXPECT_FALSE(find_nutation_model(-1, nullptr));
}

double fixed_correction(const SplitJulianDate&, std::int32_t, std::int32_t, const void*) { return 2.5; }
double fixed_delta_t(const SplitJulianDate&, const void*) { return 60.0; }

TEST(ModelRegistry, DeltaTAndItsCorrections) {
  // With no correction registered for ephemeris 441, model 0 yields plain delta_t_at; an
  // unregistered model such as 917 yields 0.0.
  EXPECT_EQ(registry_delta_t(0, 441, kDate, nullptr, nullptr), delta_t_at(kDate));
  EXPECT_EQ(registry_delta_t(0, 0, kDate, nullptr, nullptr), delta_t_at(kDate));
  EXPECT_EQ(registry_delta_t(917, 0, kDate, nullptr, nullptr), 0.0);
  // Pairing with correction model 7 is refused; pairing with 0 is accepted and contributes 0.0.
  EXPECT_FALSE(register_delta_t_correction_pair(0, 441, 7));
  EXPECT_TRUE(register_delta_t_correction_pair(0, 441, 0));
  EXPECT_EQ(delta_t_correction(0, 441, kDate, nullptr), 0.0);

  // Pairs with negative ids hash like any other (the hash is unsigned arithmetic).
  register_delta_t_correction_model(9, fixed_correction);
  register_delta_t_model(-5, fixed_delta_t);
  struct Pair { std::int32_t model, ephemeris; };
  for (const Pair pair : {Pair{-5, -441}, Pair{-5, std::numeric_limits<std::int32_t>::min()},
                          Pair{std::numeric_limits<std::int32_t>::min(), -1}}) {
    SCOPED_TRACE(testing::Message() << pair.model << ", " << pair.ephemeris);
    // Each pair is bound to correction model 9, whose fixed 2.5 s must come back even for the
    // int32 minimum ids.
    ASSERT_TRUE(register_delta_t_correction_pair(pair.model, pair.ephemeris, 9));
    EXPECT_EQ(delta_t_correction(pair.model, pair.ephemeris, kDate, nullptr), 2.5);
  }
  // Worked sum: the fixed 60 s of model -5 plus the 2.5 s correction of pair (-5, -441) gives
  // 62.5; ephemeris 441 has no pair, so it stays at 60.
  EXPECT_EQ(registry_delta_t(-5, -441, kDate, nullptr, nullptr), 62.5);
  EXPECT_EQ(registry_delta_t(-5, 441, kDate, nullptr, nullptr), 60.0);
}

TEST(ModelRegistry, TimeScaleModels) {
  const SplitJulianDate tt{2451545, 0.1};
  EXPECT_EQ(registry_tdb_minus_tt(1, tt, nullptr), tdb_minus_tt_full(tt));
  EXPECT_EQ(registry_tdb_minus_tt(0, tt, nullptr), tdb_minus_tt_short(tt));
  // Model 1 is the full series and model 0 the short one; the unknown model 2 yields 0.0.
  EXPECT_EQ(registry_tdb_minus_tt(2, tt, nullptr), 0.0);
  for (const std::int32_t model : {0, 1}) {
    TdbToTtProvider provider = nullptr;
    ASSERT_TRUE(find_tdb_to_tt_model(model, &provider));
    SplitJulianDate plain, with_options, expected;
    // A negative or NaN tolerance must give the same date as null options.
    const TdbToTtOptions defaults_again{0, -1.0}, nan_tolerance{0, NAN};
    ASSERT_TRUE(provider(tt, nullptr, &plain));
    ASSERT_TRUE(provider(tt, &defaults_again, &with_options));
    EXPECT_TRUE(sjd_equal(plain, with_options));
    ASSERT_TRUE(provider(tt, &nan_tolerance, &with_options));
    EXPECT_TRUE(sjd_equal(plain, with_options));
    ASSERT_TRUE(tt_from_tdb(tt, model, 4, &expected, 0.0));
    EXPECT_TRUE(sjd_equal(plain, expected));
  }
}

TEST(ModelRegistry, RegistrationRefusals) {
  // A null provider is stored without ever becoming callable or findable.
  register_precession_model(7, nullptr);
  Matrix3 m;
  EXPECT_FALSE(call_precession_model(7, kDate, nullptr, &m, nullptr));
  ModelEntry<PrecessionProvider> p;
  EXPECT_FALSE(find_precession_model(7, &p));
  // A step of zero, a negative step or a NaN step makes the visibility record unfindable, as a
  // null provider does below.
  for (const double step : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    register_visibility_model({31, evaluate_visibility_arcus_visionis, {0, 0, 0, 0}, step});
    VisibilityModelRecord out;
    EXPECT_FALSE(find_visibility_model(31, &out)) << step;
  }
  register_visibility_model({31, nullptr, {0, 0, 0, 0}, 1.0});
  VisibilityModelRecord out;
  EXPECT_FALSE(find_visibility_model(31, &out));
  EXPECT_FALSE(set_shadow_enlargement_order(nullptr, 0));
}

// Frame-matrix model 0 calls the precession and nutation models back through the registry (no deadlock): with
// precession 2 and nutation 1 it is N(IAU 2006A angles, IAU 1980 obliquity) times the IAU 1976 matrix.
TEST(ModelRegistry, EquinoxFrameMatrixCallsBackIntoTheRegistry) {
  FrameModelParams params;
  params.precession_model = 2;
  params.nutation_model = 1;
  Matrix3 got;
  ASSERT_TRUE(registry_frame_matrix(0, kDate, kDate, &params, &got));
  Matrix3 p;
  double obliquity = 0.0;
  ASSERT_TRUE(precession_iau1976(kDate, &p, &obliquity));
  NutationAngles angles;
  ASSERT_TRUE(nutation_iau2006a(kDate, &angles));
  // The IAU 1976 mean obliquity replaces the 2006A one, and the true obliquity is rebuilt as mean
  // plus deps, as model 0 is expected to do.
  angles.mean_obliquity = obliquity;
  angles.true_obliquity = obliquity + angles.deps;
  const Matrix3 want = matrix_multiply(nutation_matrix(angles), p);
  // Exact equality holds only if the registry path performs the same products in the same order.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(got.m[k], want.m[k]);
  // Model 0 refuses null parameters, and an unknown frame model id 55 is refused.
  EXPECT_FALSE(registry_frame_matrix(0, kDate, kDate, nullptr, &got));
  EXPECT_FALSE(registry_frame_matrix(55, kDate, kDate, &params, &got));
}

// Value records report a failed store instead of claiming success; no lookup lets std::bad_alloc out.
TEST(ModelRegistry, AllocationFailureIsReportedNotThrown) {
  ensure_builtin_models();
  {
    // Within this scope stores cannot allocate, so each registration and order change must report
    // false instead of throwing.
    test_support::FailAllocationsAfter none(0);
    EXPECT_FALSE(register_lunar_radius({4711, 1.0}));
    EXPECT_FALSE(register_shadow_enlargement({4711, 1.0, 1.0, 1.0}));
    EXPECT_FALSE(register_delta_t_correction_pair(4711, 4711, 0));
    const std::int32_t order[] = {0, 1};
    EXPECT_FALSE(set_nutation_model_order(order, 2));
    EXPECT_FALSE(set_shadow_enlargement_order(order, 2));
  }
  LunarRadiusRecord radius;
  // The failed store left no record behind; the same registration succeeds once memory is
  // available.
  EXPECT_FALSE(find_lunar_radius(4711, &radius));
  EXPECT_TRUE(register_lunar_radius({4711, 1.0}));
  EXPECT_TRUE(find_lunar_radius(4711, &radius));
  ModelEntry<NutationProvider> n;
  ASSERT_TRUE(find_nutation_model(-1, &n));
  // Nutation's head is still 0, so the order refused under allocation failure changed nothing.
  EXPECT_EQ(n.id, 0);
}

}  // namespace
}  // namespace velmor
