#pragma once
#include <cstddef>
#include <cstdint>

#include "theories/theory_jet.h"
#include "time/split_date.h"

namespace velmor {

// One factor of a periodic term's phase: exp(+i m theta) of argument `argument`, or exp(-i m theta) when
// `conjugate` is non-zero.
struct ArgumentFactor {
  std::uint16_t argument = 0;
  std::uint16_t multiple = 0;
  std::uint8_t conjugate = 0;
};

// One periodic term. Its phase is the product of `factor_count` factors from `factor_first`, or, when
// `aux_multiple` is non-zero, that multiple of the record's auxiliary argument. It owns 3 (d + 1) amplitude pairs
// (a_k, b_k) from `amplitude_first`: coordinate c, power k at amplitude_first + 2 (d + 1) c + 2 k.
struct PlanetSeriesTerm {
  std::uint32_t factor_first = 0;
  std::uint16_t factor_count = 0;
  std::int16_t aux_multiple = 0;
  std::uint8_t amplitude_degree = 0;
  std::uint32_t amplitude_first = 0;
};

// The series of one planetary-system barycentre. Scaled time x = (t - epoch) / time_scale; the coordinates are
// longitude and latitude (rad) and the logarithm of distance / distance_scale (km). The index fields name where the
// record's rows begin in the shared tables.
struct PlanetSeriesRecord {
  std::int32_t id = 0;
  double start = 0.0;
  double end = 0.0;
  double epoch = 0.0;
  double time_scale = 0.0;
  double distance_scale = 0.0;
  std::uint8_t base_degree = 0;
  std::uint32_t base_first = 0;
  std::uint32_t argument_degree_first = 0;
  std::uint32_t argument_coef_first = 0;
  std::uint16_t argument_count = 0;
  std::uint32_t harmonic_count_first = 0;
  std::uint32_t term_first = 0;
  std::uint16_t term_count = 0;
  std::uint32_t aux_coef_first = 0;
  std::uint16_t aux_coef_count = 0;
  std::uint16_t aux_harmonics = 0;
};

// Largest argument count, harmonics per argument and auxiliary harmonics the evaluator accepts.
inline constexpr std::uint16_t kPlanetMaxArguments = 9;
inline constexpr unsigned kPlanetMaxHarmonics = 20;
inline constexpr unsigned kPlanetMaxAuxHarmonics = 7;

// The record of body id 1 (Mercury) to 9 (Pluto system barycentre; 3 is the Earth-Moon barycentre), or null.
const PlanetSeriesRecord* find_planet_record(std::int32_t id);

// Heliocentric position of the record's body at TDB instant t in the mean ecliptic and equinox of J2000, in km,
// with its first and second derivatives per day. False, `out` untouched, for a null record or output, an invalid
// instant or one outside [start, end] (both ends inclusive), a record window that cannot be converted, or any index,
// count, multiple or harmonic of the record that falls outside the shared tables or the bounds above.
bool planet_series_state(const PlanetSeriesRecord* record, const SplitJulianDate& t, EclipticJet* out);

namespace internal {

// The shared constant tables that the records index, with their element counts.
struct PlanetSeriesTables {
  const PlanetSeriesRecord* records;
  std::size_t record_count;
  const double* base;
  std::size_t base_count;
  const std::uint8_t* argument_degrees;
  std::size_t argument_degree_count;
  const std::uint8_t* harmonic_counts;
  std::size_t harmonic_count_count;
  const double* argument_coefs;
  std::size_t argument_coef_count;
  const ArgumentFactor* factors;
  std::size_t factor_count;
  const PlanetSeriesTerm* terms;
  std::size_t term_count;
  const double* amplitudes;
  std::size_t amplitude_count;
  const double* aux_coefs;
  std::size_t aux_coef_count;
};

const PlanetSeriesTables& planet_series_tables();

struct PlanetTermColumns;

// The record's periodic terms decoded from `tables` for the eight-lane sums of series_kernels.h, each index,
// multiple and amplitude range checked as planet_series_state_in checks them. False, `out` unspecified, where a check
// fails, where the terms exceed the decoded bounds (more than three factors, too many terms, powers or harmonics)
// or memory runs out. planet_series_state sums the built-in records decoded this way (formed once, on first use)
// and falls back to the term by term sums for a record that cannot be; the two differ by rounding only: the decoded
// sums add the terms in another order and take each term's exp(i Phi) from its phase summed from the arguments
// instead of from products of harmonics formed by angle addition (and so nearer the exact value).
bool decode_planet_terms(const PlanetSeriesTables& tables, const PlanetSeriesRecord& record, PlanetTermColumns* out);

// Evaluates a record against explicit tables (the built-in ones through planet_series_state); same contract.
bool planet_series_state_in(const PlanetSeriesTables& tables, const PlanetSeriesRecord* record,
                            const SplitJulianDate& t, EclipticJet* out);

}  // namespace internal
}  // namespace velmor
