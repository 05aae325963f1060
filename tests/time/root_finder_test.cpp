/*
 * Tests find_root_newton_bisect using a cubic callback whose settings live in a Cubic passed
 * through the finder's void* user pointer. The callback logs every abscissa it is asked for, so
 * tests can check which points were tried, in what order and how many. Outputs starts every result
 * at -7, so a test can tell whether the finder wrote anything. run forwards to the finder with
 * default tolerance, derivative floor and step cap. The tests cover refused arguments,
 * convergence, the iteration limit, midpoint fallback, step capping, failed evaluations and
 * stalls.
 */
#include "time/root_finder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmor {
namespace {

// f(x) = scale (x - root) + curvature (x - root)^3, increasing; records every abscissa evaluated.
struct Cubic {
  double root = 0.0;
  double scale = 1.0;
  double curvature = 0.0;
  // Evaluations at x at or above this value report failure; infinity means the callback never
  // fails.
  double fail_at_or_above = std::numeric_limits<double>::infinity();
  double reported_slope = 0.0;  // when non-zero, reported in place of the true derivative
  bool sign_only = false;       // f is -1 or +1 only, so no abscissa meets a tolerance of 0
  std::vector<double> calls;
};

Cubic make_cubic(double root, double scale, double curvature,
                 double fail_at_or_above = std::numeric_limits<double>::infinity()) {
  Cubic c;
  c.root = root;
  c.scale = scale;
  c.curvature = curvature;
  c.fail_at_or_above = fail_at_or_above;
  return c;
}

// Callback signature expected by the finder: writes f to out[0] and the slope to out[1], and
// returns false to signal a failed evaluation.
bool cubic(void* user, double* out, double x) {
  auto* c = static_cast<Cubic*>(user);
  c->calls.push_back(x);
  // x is logged before this check, so a failed attempt still appears in calls.
  if (x >= c->fail_at_or_above) return false;
  const double d = x - c->root;
  out[0] = c->sign_only ? (d < 0.0 ? -1.0 : 1.0) : c->scale * d + c->curvature * d * d * d;
  out[1] = c->reported_slope != 0.0 ? c->reported_slope : c->scale + 3.0 * c->curvature * d * d;
  return true;
}

struct Outputs {
  // -7 is a sentinel that no test expects the finder to produce, so finding it afterwards shows
  // the output was left untouched.
  double sample_x = -7, sample_f = -7, sample_df = -7, last_x = -7, result_x = -7;
  std::int32_t iterations = -7, evaluations = -7;
};

bool run(Cubic* c, Outputs* o, std::int32_t max_iterations, double lo, double f_lo, double hi, double f_hi,
         double guess, double tolerance = 1e-12, double derivative_floor = 1e-12, double step_cap = 0.0) {
  return find_root_newton_bisect(cubic, c, max_iterations, &o->sample_x, &o->sample_f, &o->sample_df, &o->last_x,
                                 &o->result_x, lo, f_lo, hi, f_hi, guess, tolerance, derivative_floor, step_cap,
                                 &o->iterations, &o->evaluations);
}

TEST(RootFinder, RefusesBadArgumentsWithoutWriting) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { const char* name; std::int32_t max_iterations; double lo, f_lo, hi, f_hi, tolerance; };
  const Case cases[] = {
      {"lo == hi", 10, 1.0, -1.0, 1.0, 1.0, 0.0},
      {"lo > hi", 10, 2.0, -1.0, 1.0, 1.0, 0.0},
      {"f_lo positive", 10, 0.0, 0.5, 1.0, 1.0, 0.0},
      {"f_hi negative", 10, 0.0, -1.0, 1.0, -0.5, 0.0},
      {"no iterations", 0, 0.0, -1.0, 1.0, 1.0, 0.0},
      {"negative tolerance", 10, 0.0, -1.0, 1.0, 1.0, -1e-9},
      {"infinite lo", 10, -inf, -1.0, 1.0, 1.0, 0.0},
      {"NaN f_hi", 10, 0.0, -1.0, 1.0, nan, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cubic f;
    Outputs o;
    // Each case must be rejected before the callback runs, which is why calls must stay empty.
    EXPECT_FALSE(run(&f, &o, c.max_iterations, c.lo, c.f_lo, c.hi, c.f_hi, 0.5, c.tolerance));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(o.sample_x, -7); EXPECT_EQ(o.result_x, -7); EXPECT_EQ(o.last_x, -7);
    EXPECT_EQ(o.iterations, -7); EXPECT_EQ(o.evaluations, -7);
  }
  Outputs o;
  EXPECT_FALSE(find_root_newton_bisect(nullptr, nullptr, 10, &o.sample_x, &o.sample_f, &o.sample_df, &o.last_x,
                                       &o.result_x, 0, -1, 1, 1, 0.5, 0, 0, 0, &o.iterations, &o.evaluations));
  // This call has null user data and a null last_x pointer; it must be refused and must leave
  // result_x at its sentinel.
  EXPECT_FALSE(find_root_newton_bisect(cubic, nullptr, 10, &o.sample_x, &o.sample_f, &o.sample_df, nullptr,
                                       &o.result_x, 0, -1, 1, 1, 0.5, 0, 0, 0, &o.iterations, &o.evaluations));
  EXPECT_EQ(o.result_x, -7);
}

TEST(RootFinder, RootAtFirstAbscissaTakesOneEvaluation) {
  Cubic f = make_cubic(0.25, 2.0, 0.0);
  Outputs o;
  // With tolerance 0, f(0.25) = 2 * 0 = 0 satisfies |f| <= 0 on the first evaluation, so no Newton
  // step follows.
  ASSERT_TRUE(run(&f, &o, 10, 0.0, -0.5, 1.0, 1.5, 0.25, 0.0));
  EXPECT_EQ(o.iterations, 1);
  EXPECT_EQ(o.evaluations, 1);
  EXPECT_EQ(o.result_x, 0.25);
  EXPECT_EQ(o.last_x, 0.25);
  EXPECT_EQ(o.sample_df, 2.0);
}

TEST(RootFinder, ConvergesFromGuessesInsideAndOutsideTheBracket) {
  struct Case { double root, curvature, guess; };
  const Case cases[] = {
      {0.3, 0.0, 0.9}, {0.3, 5.0, 0.9}, {-1.7, 0.5, 5.0 /* outside: midpoint */}, {0.999, 10.0, -2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.root << " " << c.curvature << " " << c.guess);
    Cubic f = make_cubic(c.root, 1.0, c.curvature);
    double f_lo[2], f_hi[2];
    // The bracket values come from the callback itself so they match f exactly; calls is then
    // cleared so only the finder's evaluations are counted.
    cubic(&f, f_lo, -2.0);
    cubic(&f, f_hi, 1.0);
    f.calls.clear();
    Outputs o;
    ASSERT_TRUE(run(&f, &o, 60, -2.0, f_lo[0], 1.0, f_hi[0], c.guess));
    EXPECT_NEAR(o.result_x, c.root, 1e-11);
    EXPECT_LE(std::fabs(o.sample_f), 1e-12);
    EXPECT_EQ(o.iterations, static_cast<std::int32_t>(f.calls.size()));
    EXPECT_EQ(o.evaluations, o.iterations);
    if (c.guess <= -2.0 || c.guess >= 1.0) {
      // A guess outside [-2, 1] is replaced by the midpoint (-2 + 1) / 2 = -0.5.
      EXPECT_EQ(f.calls.front(), -0.5);
    } else {
      EXPECT_EQ(f.calls.front(), c.guess);
    }
  }
}

TEST(RootFinder, StopsAtIterationLimitWithUntriedCandidate) {
  Cubic f = make_cubic(0.3, 1.0, 0.0);
  Outputs o;
  // One iteration evaluates 0.9, where f = 0.6 and the slope is 1, giving the Newton point 0.9 -
  // 0.6 = 0.3. The iteration budget is then spent, so the call returns false.
  EXPECT_FALSE(run(&f, &o, 1, 0.0, -0.3, 1.0, 0.7, 0.9));
  EXPECT_EQ(o.iterations, 1);
  EXPECT_EQ(o.evaluations, 1);
  EXPECT_EQ(o.last_x, 0.9);
  // The exact Newton step of a linear function lands on the root, which was never evaluated.
  EXPECT_DOUBLE_EQ(o.result_x, 0.3);
  EXPECT_EQ(f.calls.size(), 1u);
}

TEST(RootFinder, NewtonStepLeavingOrTouchingBracketBecomesMidpoint) {
  // f = x - root on [0, 1]; the reported slope steers the Newton point.
  struct Case { const char* name; double root, slope, derivative_floor, guess, want_second_call; };
  // Traces from guess 0.9 with f = 0.4: slope 1e-3 gives a step of 400, so f > 0 makes hi = 0.9
  // and the midpoint is 0.45. From 0.5, f = 0.25 with slope 0.5 lands on 0 = lo, so the midpoint
  // of [0, 0.5] is used. A slope of 1 under a floor of 2 also bisects, and slope 1 with no floor
  // gives 0.9 - 0.4 = 0.5.
  const Case cases[] = {
      {"step of 400 leaves the bracket", 0.5, 1e-3, 0.0, 0.9, 0.45},
      {"Newton point lands exactly on lo", 0.25, 0.5, 0.0, 0.5, 0.25},
      {"slope below the floor", 0.5, 1.0, 2.0, 0.9, 0.45},
      {"ordinary Newton step", 0.5, 1.0, 0.0, 0.9, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cubic f = make_cubic(c.root, 1.0, 0.0);
    f.reported_slope = c.slope;
    Outputs o;
    run(&f, &o, 2, 0.0, -c.root, 1.0, 1.0 - c.root, c.guess, 0.0, c.derivative_floor);
    ASSERT_GE(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[1], c.want_second_call);
  }
}

TEST(RootFinder, StepCapClampsOnlyWhenPositiveAndFinite) {
  // f = x - 1 on [-1000, 1000] with a reported slope of 0.01: at x = 2 the Newton step is 100.
  struct Case { double step_cap; double want_second_call; };
  // A cap of 45 clamps the step, giving 2 - 45 = -43. A zero, infinite or negative cap leaves the
  // full step, giving 2 - 100 = -98.
  const Case cases[] = {{45.0, -43.0}, {0.0, -98.0}, {std::numeric_limits<double>::infinity(), -98.0}, {-5.0, -98.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_cap);
    Cubic f = make_cubic(1.0, 1.0, 0.0);
    f.reported_slope = 0.01;
    Outputs o;
    run(&f, &o, 2, -1000.0, -1001.0, 1000.0, 999.0, 2.0, 0.0, 0.0, c.step_cap);
    ASSERT_GE(f.calls.size(), 2u);
    EXPECT_DOUBLE_EQ(f.calls[1], c.want_second_call);
  }
}

TEST(RootFinder, FailedEvaluationAndStallReportWhereTheyStopped) {
  // The guess 0.7 is at or above 0.6, so the first evaluation fails. No iteration is counted and
  // result_x keeps the guess.
  Cubic failing = make_cubic(0.2, 1.0, 0.0, 0.6);
  Outputs o;
  EXPECT_FALSE(run(&failing, &o, 10, 0.0, -0.2, 1.0, 0.8, 0.7));
  EXPECT_EQ(o.result_x, 0.7);
  EXPECT_EQ(o.iterations, 0);
  EXPECT_EQ(o.evaluations, 0);

  // A step function has no abscissa with |f| <= 0: bisection runs until the midpoint equals x.
  Cubic steep = make_cubic(0.3, 1.0, 0.0);
  steep.sign_only = true;
  Outputs s;
  // An infinite derivative floor rejects every slope, forcing bisection. sign_only keeps |f| at 1,
  // so only the stall can end the run, well before 2000 iterations.
  EXPECT_FALSE(run(&steep, &s, 2000, 0.0, -1.0, 1.0, 1.0, 0.5, 0.0, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(s.result_x, s.last_x);
  EXPECT_LT(s.iterations, 2000);
  EXPECT_NEAR(s.result_x, 0.3, 1e-15);
}

}  // namespace
}  // namespace velmor
