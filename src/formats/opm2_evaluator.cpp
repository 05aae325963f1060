/*
 * Evaluates a decoded OPM2 product at an instant. It finds the segment holding the instant and
 * maps the instant onto [-1, 1] across the padded segment span. It then dequantises that segment's
 * three coefficient rows and sums them as Chebyshev series, scaling derivatives by the chain rule.
 * Model kinds 2 to 5 then add corrections or rotate every vector of the jet, while kind 1 is used
 * as summed. The public functions answer in km and days; the _cb wrappers convert to AU for the
 * evaluator slots that install_opm2_product fills, with the product as the evaluator's one blob.
 */
#include "formats/opm2_evaluator.h"

#include <cmath>
#include <limits>
#include <new>

#include "formats/chebyshev_series.h"
#include "time/angles.h"

namespace velmor {
namespace {

// Bounds n so that the three rows of dequantised coefficients fit in a fixed 3 x 128 array of
// doubles.
constexpr std::uint64_t kMaxCoefficients = 128;  // per component; the working arrays live on the stack
// A pole whose z component is at or below this takes the fallback branch of rotate_to_pole.
constexpr double kPoleFallbackLimit = -0.999999999999;

// Up to the second derivative, each as the vectors (G, H, Z) before the model rotation.
struct Jet {
  Vector3 v[3];
};

// Sums with respect to x in [-1, 1]; the scale is dx/dt, so the first derivative is multiplied by
// it once and the second by its square to give per-day rates.
void sum_series(const double* c, int count, double x, int order, double scale, double out[3]) {
  if (order == 0) {
    out[0] = evaluate_chebyshev_series(c, count, x);
    return;
  }
  if (order == 1) {
    evaluate_chebyshev_series_d1(c, count, x, &out[0], &out[1]);
    out[1] *= scale;
    return;
  }
  evaluate_chebyshev_series_d1_d2(c, count, x, &out[0], &out[1], &out[2]);
  out[1] *= scale;
  out[2] *= scale * scale;
}

// Writes one component (0 = x, 1 = y, 2 = z) into each of the first order + 1 vectors of the jet.
void set_axis(Jet* jet, int axis, const double values[3], int order) {
  for (int k = 0; k <= order; ++k) {
    double* target = axis == 0 ? &jet->v[k].x : axis == 1 ? &jet->v[k].y : &jet->v[k].z;
    *target = values[k];
  }
}

// Position (order 0), with velocity (1), with acceleration (2), in km and days; not yet checked for finite values.
bool evaluate_jet(const SplitJulianDate& instant, const Opm2Product& p, int order, Jet* jet) {
  SplitJulianDate t;
  if (!sjd_normalize(instant.day, instant.fraction, &t)) return false;
  std::uint64_t s = 0;
  // The second test guards the segment_starts lookup below even when find_opm2_segment reports an
  // index.
  if (!find_opm2_segment(p, t, &s) || s >= p.segment_starts.size()) return false;

  const double length_days = p.grid.segment_days;
  // Relative pads are the same fraction of the segment on both sides. For example, 32-day segments
  // with relative_pad 0.0625 give 2 days before and 2 after, so the span is 36.
  const double before = p.relative_pads ? p.relative_pad * length_days : p.pad_before;
  const double after = p.relative_pads ? p.relative_pad * length_days : p.pad_after;
  if (!std::isfinite(before) || !std::isfinite(after)) return false;
  const double span = length_days + before + after;
  if (!std::isfinite(span) || !(span > 0.0)) return false;
  // u counts days from the start of the padded span. With the numbers above, t at the segment
  // start gives u = 2 and x = 4/36 - 1 ≈ -0.889.
  const double u = sjd_minus(t, p.segment_starts[s]) + before;
  if (!std::isfinite(u)) return false;
  const double x = 2.0 * u / span - 1.0;
  // dx/dt, the chain-rule factor that turns x-derivatives into per-day rates.
  const double rate = 2.0 / span;

  // Checked before the working arrays are touched.
  const std::uint64_t n = p.scales.size();
  // n is the coefficient count per component, taken from the scale table that applies to every
  // segment.
  if (n < 1 || n > kMaxCoefficients) return false;
  // Each segment holds 3 * n values. Dividing rather than multiplying confirms that segment s lies
  // wholly inside the array without computing 3 * n * (s + 1).
  if (p.coefficients.size() / (3 * n) <= s) return false;
  const std::uint32_t kind = p.identity.model_kind;
  const std::vector<double>& base = p.frame_model.base_series;
  // Kind 5 adds a base series of the same 3 x n shape to every segment's coefficients.
  if (kind == 5 && base.size() != 3 * n) return false;
  if (kind >= 2 && kind <= 4) {
    if (p.x_series.empty() || p.y_series.empty() || p.rotation_count == 0) return false;
    // The correction series are later passed to sum_series with an int count, so their lengths
    // must fit in an int.
    constexpr std::uint64_t kMaxSeries = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (p.x_series.size() > kMaxSeries || p.y_series.size() > kMaxSeries) return false;
  }

  double coefficients[3][kMaxCoefficients];
  // Segment s starts at 3 * s * n; component c's row lies n values further on for each c.
  const std::int64_t* quantised = p.coefficients.data() + 3 * s * n;
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t j = 0; j < n; ++j) {
      coefficients[c][j] = static_cast<double>(quantised[c * n + j]) * p.scales[j];
      if (kind == 5) coefficients[c][j] += base[c * n + j];
    }
  }
  *jet = Jet{};
  for (int c = 0; c < 3; ++c) {
    double values[3] = {0.0, 0.0, 0.0};
    sum_series(coefficients[c], static_cast<int>(n), x, order, rate, values);
    set_axis(jet, c, values, order);
  }

  // Kind 1 coefficients are already in the final frame.
  if (kind == 1) return true;
  if (kind == 5) {
    double angles[3];
    if (!opm2_frame_angles(p, s, angles)) return false;
    // The angles are fixed for the whole segment, so the same rotation applies to position and to
    // each derivative.
    for (int k = 0; k <= order; ++k) jet->v[k] = rotate_by_frame_angles(jet->v[k], angles[0], angles[1], angles[2]);
    return true;
  }
  if (kind >= 2 && kind <= 4) {
    // Kinds 2 to 4 add x and y correction series, sampled at the same x and scaled the same way,
    // before rotating.
    for (int axis = 0; axis < 2; ++axis) {
      const std::vector<double>& series = axis == 0 ? p.x_series : p.y_series;
      double values[3] = {0.0, 0.0, 0.0};
      sum_series(series.data(), static_cast<int>(series.size()), x, order, rate, values);
      for (int k = 0; k <= order; ++k) (axis == 0 ? jet->v[k].x : jet->v[k].y) += values[k];
    }
    double r[4];
    if (!opm2_rotation_values(p, s, r)) return false;
    for (int k = 0; k <= order; ++k) {
      // With four values, the first three are a unit pole and the fourth an angle. Otherwise they
      // are read as (p, q, a), and values beyond rotation_count stay 0.
      jet->v[k] = p.rotation_count == 4 ? rotate_to_pole(jet->v[k], Vector3{r[0], r[1], r[2]}, r[3])
                                        : rotate_by_frame_angles(jet->v[k], r[0], r[1], r[2]);
    }
    return true;
  }
  // Any other model kind cannot be evaluated.
  return false;
}

// As evaluate_jet, refusing a jet with a non-finite part (quantised coefficients times their scales, or the sums,
// can overflow).
bool evaluate(const SplitJulianDate& instant, const Opm2Product& p, int order, Jet* jet) {
  if (!evaluate_jet(instant, p, order, jet)) return false;
  for (int k = 0; k <= order; ++k) {
    if (!vector_is_finite(jet->v[k])) return false;
  }
  return true;
}

// Converts km to AU, and likewise km/day and km/day^2, since the time unit is unchanged.
Vector3 to_au(const Vector3& km) { return vector_scale(km, kKilometreInAu); }

// The blob is the Opm2Product that install_opm2_product pushed into the evaluator.
const Opm2Product* product_of(const void* blob) { return static_cast<const Opm2Product*>(blob); }

}  // namespace

bool opm2_position(const SplitJulianDate& t, const Opm2Product& p, Vector3* position) {
  if (position == nullptr) return false;
  Jet jet;
  if (!evaluate(t, p, 0, &jet)) return false;
  *position = jet.v[0];
  return true;
}

bool opm2_position_velocity(const SplitJulianDate& t, const Opm2Product& p, Vector3* position, Vector3* velocity) {
  if (position == nullptr || velocity == nullptr) return false;
  Jet jet;
  if (!evaluate(t, p, 1, &jet)) return false;
  *position = jet.v[0];
  *velocity = jet.v[1];
  return true;
}

bool opm2_state(const SplitJulianDate& t, const Opm2Product& p, StateVector* state) {
  if (state == nullptr) return false;
  Jet jet;
  if (!evaluate(t, p, 2, &jet)) return false;
  state->position = jet.v[0];
  state->velocity = jet.v[1];
  state->acceleration = jet.v[2];
  return true;
}

bool opm2_rotation_values(const Opm2Product& p, std::uint64_t segment, double out[4]) {
  const std::uint32_t m = p.rotation_count;
  // Each of the m values has two series entries, a constant and a slope in tau.
  if (out == nullptr || m == 0 || m > 4 || p.rotation_series.size() < 2 * static_cast<std::uint64_t>(m)) return false;
  if (!(p.grid.segment_days > 0.0) || p.grid.segment_count == 0) return false;
  if (!std::isfinite(p.first_mid) || !std::isfinite(p.last_mid)) return false;
  const double index = static_cast<double>(p.grid.first_index) + static_cast<double>(segment);
  const double mid = (index + 0.5) * p.grid.segment_days + p.grid.origin_jd;
  if (!std::isfinite(mid)) return false;
  // tau places the segment's middle on [-1, 1] between first_mid and last_mid. For example, mids
  // 100 and 300 with mid 250 give (500 - 400) / 200 = 0.5. When the two mids are equal, only the
  // constant term is used.
  const double tau = p.last_mid == p.first_mid
                         ? 0.0
                         : (2.0 * mid - p.first_mid - p.last_mid) / (p.last_mid - p.first_mid);
  if (!std::isfinite(tau)) return false;
  double r[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::uint32_t i = 0; i < m; ++i) r[i] = p.rotation_series[2 * i] + p.rotation_series[2 * i + 1] * tau;
  // The slope terms can stretch the pole, so it is rescaled to unit length; a zero vector has no
  // direction and is refused.
  if (m == 4) {
    const double length = vector_norm(Vector3{r[0], r[1], r[2]});
    if (!(length > 0.0)) return false;
    r[0] /= length;
    r[1] /= length;
    r[2] /= length;
  }
  for (int i = 0; i < 4; ++i) out[i] = r[i];
  return true;
}

bool opm2_frame_angles(const Opm2Product& p, std::uint64_t segment, double out[3]) {
  const Opm2FrameModel& f = p.frame_model;
  // Zero time_scale or period would divide by zero below.
  if (out == nullptr || f.time_scale == 0.0 || f.period == 0.0) return false;
  const double index = static_cast<double>(segment) + static_cast<double>(p.grid.first_index);
  const double a = index * p.grid.segment_days + p.grid.origin_jd;
  const double b = a + p.grid.segment_days;
  if (!std::isfinite(a) || !std::isfinite(b) || !(b > a)) return false;
  // Each angle is a constant, a linear term in tau and one periodic term with period `period` in
  // tau units, all taken at the segment's middle.
  const double tau = ((a + b) / 2.0 - f.epoch_jd) / f.time_scale;
  const double omega = kTwoPi / f.period;
  if (!std::isfinite(tau) || !std::isfinite(omega)) return false;
  const double phase = omega * tau;
  for (int k = 0; k < 3; ++k) {
    const double* t = f.angle_terms + 4 * k;
    out[k] = t[0] + t[1] * tau + t[2] * std::cos(phase) + t[3] * std::sin(phase);
  }
  return true;
}

Vector3 rotate_by_frame_angles(const Vector3& v, double p, double q, double a) {
  // n and u are v rotated about z by a.
  const double n = std::cos(a) * v.x - std::sin(a) * v.y;
  const double u = std::sin(a) * v.x + std::cos(a) * v.y;
  // d normalises the rational tilt matrix; at p = q = 0 it is the identity.
  const double d = 1.0 / (1.0 + p * p + q * q);
  return {(1.0 + q * q - p * p) * d * n + 2.0 * p * q * d * u + 2.0 * p * d * v.z,
          2.0 * p * q * d * n + (1.0 - q * q + p * p) * d * u - 2.0 * q * d * v.z,
          -2.0 * p * d * n + 2.0 * q * d * u + (1.0 - p * p - q * q) * d * v.z};
}

Vector3 rotate_to_pole(const Vector3& v, const Vector3& pole, double a) {
  const double n = std::cos(a) * v.x - std::sin(a) * v.y;
  const double u = std::sin(a) * v.x + std::cos(a) * v.y;
  const double f = pole.x;
  const double g = pole.y;
  const double d = pole.z;
  // Away from the -z pole, the closed-form rotation that carries z onto the pole is used.
  if (d > kPoleFallbackLimit) {
    const double l = 1.0 / (1.0 + d);
    return {(1.0 - f * f * l) * n - f * g * l * u + f * v.z, -f * g * l * n + (1.0 - g * g * l) * u + g * v.z,
            -f * n - g * u + d * v.z};
  }
  // The pole points (almost) at -z, where 1 / (1 + d) blows up.
  return {n + f * v.z, -u + g * v.z, d * v.z};
}

bool opm2_position_cb(const SplitJulianDate& t, const void* blob, Vector3* position) {
  if (blob == nullptr || position == nullptr) return false;
  Vector3 km;
  if (!opm2_position(t, *product_of(blob), &km)) return false;
  *position = to_au(km);
  return true;
}

bool opm2_velocity_cb(const SplitJulianDate& t, const void* blob, Vector3* velocity) {
  if (blob == nullptr || velocity == nullptr) return false;
  // The velocity slot reuses the position-velocity evaluation and discards the position.
  Vector3 p;
  Vector3 v;
  if (!opm2_position_velocity(t, *product_of(blob), &p, &v)) return false;
  *velocity = to_au(v);
  return true;
}

bool opm2_position_velocity_cb(const SplitJulianDate& t, const void* blob, Vector3* position, Vector3* velocity) {
  if (blob == nullptr || position == nullptr || velocity == nullptr) return false;
  Vector3 p;
  Vector3 v;
  if (!opm2_position_velocity(t, *product_of(blob), &p, &v)) return false;
  *position = to_au(p);
  *velocity = to_au(v);
  return true;
}

// Acceleration needs the order-2 jet, so the full state is evaluated.
bool opm2_acceleration_cb(const SplitJulianDate& t, const void* blob, Vector3* acceleration) {
  if (blob == nullptr || acceleration == nullptr) return false;
  StateVector s;
  if (!opm2_state(t, *product_of(blob), &s)) return false;
  *acceleration = to_au(s.acceleration);
  return true;
}

bool opm2_state_cb(const SplitJulianDate& t, const void* blob, StateVector* state) {
  if (blob == nullptr || state == nullptr) return false;
  StateVector s;
  if (!opm2_state(t, *product_of(blob), &s)) return false;
  state->position = to_au(s.position);
  state->velocity = to_au(s.velocity);
  state->acceleration = to_au(s.acceleration);
  return true;
}

bool build_opm2_evaluator(const std::uint8_t* image, std::uint64_t size, const Opm2LoadOptions* options,
                          EphemerisEvaluator* out) {
  if (image == nullptr || out == nullptr) return false;
  init_ephemeris_evaluator(out);
  // The first four bytes must be the OPM2 tag; the size test ensures those four bytes exist.
  if (size <= 3 || image[0] != 'O' || image[1] != 'P' || image[2] != 'M' || image[3] != '2') return false;
  Opm2Product* product = options != nullptr && options->use_window
                             ? load_opm2_product(image, size, options->window_start, options->window_end)
                             : load_opm2_product(image, size);
  // install_opm2_product also handles a null product from a failed load, leaving out freshly
  // constructed.
  return install_opm2_product(product, out);
}

bool install_opm2_product(Opm2Product* product, EphemerisEvaluator* out) {
  // Ownership passes on every path, so the product is freed even when there is no evaluator to
  // hold it.
  if (out == nullptr) {
    free_opm2_product(product);
    return false;
  }
  // Initialising releases any blobs out held before, so the new product becomes its only blob.
  init_ephemeris_evaluator(out);
  if (product == nullptr) return false;
  try {
    // If the push throws, the product is freed so that nothing owns a dangling blob.
    out->blobs.push_back(product);
  } catch (const std::bad_alloc&) {
    free_opm2_product(product);
    return false;
  }
  out->method_kind = kMethodOpm2;
  out->position = opm2_position_cb;
  out->velocity = opm2_velocity_cb;
  out->position_velocity = opm2_position_velocity_cb;
  out->acceleration = opm2_acceleration_cb;
  out->state = opm2_state_cb;
  // The evaluator frees its blob through this slot when it is released.
  out->release = free_opm2_product;
  out->data_size = product->footprint;
  return true;
}

}  // namespace velmor
