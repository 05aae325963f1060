// Checker for changes to the built-in theories' evaluation: writes their jets at 100,000 instants spread over the
// window to a file, or compares them against such a file written by another build, printing the largest
// differences. Not a timing; it sits here because every bench/ program is built with the library.
//   theory_values_bench write FILE      (with the build before the change)
//   theory_values_bench compare FILE    (with the build after it)
// A difference is reported in km (per day, per day^2 for the derivatives) and relative to the size of the vector it
// belongs to, in units of 2^-52 ("relative ulps": the rounding unit of the largest component). The theories sum
// their longitude as an angle of up to 5e5 rad, whose last bit moves the position by r ulp(longitude), far more
// than an ulp of r; so the position's difference is also given in ulps of that angle ("longitude ulps": |dpos| /
// (r ulp(lambda)), lambda the theory's mean longitude polynomial at the instant).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "theories/builtin_theories.h"
#include "theories/lunar_series.h"
#include "theories/planet_series.h"
#include "theories/theory_jet.h"

namespace {

using velmor::EclipticJet;
using velmor::SplitJulianDate;

constexpr int kInstants = 100000;

struct Source {
  const char* name;
  int kind;  // 0: Moon, 1: planetary record `id`, 2: builtin_body_state (id, center)
  int id;
  int center;
};

constexpr Source kSources[] = {
    {"moon_geocentric_state", 0, 0, 0}, {"record 1", 1, 1, 0},        {"record 2", 1, 2, 0},
    {"record 3", 1, 3, 0},              {"record 4", 1, 4, 0},        {"record 5", 1, 5, 0},
    {"record 6", 1, 6, 0},              {"record 7", 1, 7, 0},        {"record 8", 1, 8, 0},
    {"record 9", 1, 9, 0},              {"(399, 10)", 2, 399, 10},    {"(10, 0)", 2, 10, 0},
};

// Instants over the window common to every source, quasi-random so that nearby states are not repeated.
SplitJulianDate instant(int i) {
  constexpr double kStart = 625306.8400000001;
  constexpr double kSpan = 2816794.84 - kStart;
  const double f = i * 0.6180339887498949 - static_cast<long>(i * 0.6180339887498949);
  SplitJulianDate t;
  velmor::sjd_from_jd(kStart + kSpan * f, &t);
  return t;
}

bool evaluate(const Source& s, const SplitJulianDate& t, EclipticJet* j) {
  switch (s.kind) {
    case 0:
      return velmor::moon_geocentric_state(t, j);
    case 1:
      return velmor::planet_series_state(velmor::find_planet_record(s.id), t, j);
    default:
      return velmor::builtin_body_state(s.id, s.center, t, j);
  }
}

// The size of the longitude the source sums (rad): the Moon's mean longitude W1, a record's base longitude
// polynomial (record 3's for the Earth, the largest, Mercury's, for the Sun's offset); 0 when there is none.
double longitude_size(const Source& s, const SplitJulianDate& t) {
  if (s.kind == 0) {
    const velmor::ScalarJet tc{velmor::sjd_diff_days(velmor::kJ2000, t) / 36525.0, 1.0 / 36525.0, 0.0};
    return std::fabs(velmor::internal::lunar_mean_longitude(tc).value);
  }
  const int id = s.kind == 1 ? s.id : (s.id == 399 ? 3 : 1);
  const velmor::PlanetSeriesRecord* r = velmor::find_planet_record(id);
  const velmor::internal::PlanetSeriesTables& tables = velmor::internal::planet_series_tables();
  SplitJulianDate epoch;
  velmor::sjd_from_jd(r->epoch, &epoch);
  const velmor::ScalarJet x{velmor::sjd_diff_days(epoch, t) / r->time_scale, 0.0, 0.0};
  return std::fabs(velmor::jet_polynomial(tables.base + r->base_first, r->base_degree + 1u, 3, x).value);
}

void to_numbers(const EclipticJet& j, double* n) {
  const velmor::ScalarJet* axes[3] = {&j.x, &j.y, &j.z};
  for (int a = 0; a < 3; ++a) {
    n[3 * a] = axes[a]->value;
    n[3 * a + 1] = axes[a]->d1;
    n[3 * a + 2] = axes[a]->d2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "compare") != 0)) {
    std::fprintf(stderr, "usage: %s write|compare FILE\n", argv[0]);
    return 2;
  }
  const bool write = std::strcmp(argv[1], "write") == 0;
  std::FILE* f = std::fopen(argv[2], write ? "wb" : "rb");
  if (f == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<double> numbers(9);
  std::vector<double> stored(9);
  for (const Source& s : kSources) {
    // Per order of derivative: largest absolute difference (km/day^k) and largest relative one (in 2^-52).
    double abs_diff[3] = {}, rel_ulps[3] = {}, angle_ulps = 0.0;
    int differing = 0;
    for (int i = 0; i < kInstants; ++i) {
      EclipticJet j;
      if (!evaluate(s, instant(i), &j)) {
        std::fprintf(stderr, "%s: no state at instant %d\n", s.name, i);
        return 1;
      }
      to_numbers(j, numbers.data());
      if (write) {
        if (std::fwrite(numbers.data(), sizeof(double), 9, f) != 9) return 1;
        continue;
      }
      if (std::fread(stored.data(), sizeof(double), 9, f) != 9) {
        std::fprintf(stderr, "%s: file too short\n", argv[2]);
        return 1;
      }
      bool same = true;
      for (int order = 0; order < 3; ++order) {
        double size = 0.0, diff = 0.0;
        for (int a = 0; a < 3; ++a) {
          size = std::fmax(size, std::fabs(stored[3 * a + order]));
          diff = std::fmax(diff, std::fabs(numbers[3 * a + order] - stored[3 * a + order]));
          same = same && numbers[3 * a + order] == stored[3 * a + order];
        }
        abs_diff[order] = std::fmax(abs_diff[order], diff);
        if (size > 0.0) rel_ulps[order] = std::fmax(rel_ulps[order], diff / size / 0x1p-52);
      }
      differing += same ? 0 : 1;
      const double r = std::hypot(stored[0], stored[3], stored[6]);
      const double lambda = longitude_size(s, instant(i));
      const double d = std::hypot(numbers[0] - stored[0], numbers[3] - stored[3], numbers[6] - stored[6]);
      if (r > 0.0 && lambda > 0.0) {
        angle_ulps = std::fmax(angle_ulps, d / r / (std::nextafter(lambda, 1e300) - lambda));
      }
    }
    if (!write) {
      std::printf("%-22s differing %6d of %d; position %.3g km (%.2f rel ulps, %.2f longitude ulps), "
                  "velocity %.3g (%.2f), acceleration %.3g (%.2f)\n",
                  s.name, differing, kInstants, abs_diff[0], rel_ulps[0], angle_ulps, abs_diff[1], rel_ulps[1],
                  abs_diff[2], rel_ulps[2]);
    }
  }
  std::fclose(f);
  return 0;
}
