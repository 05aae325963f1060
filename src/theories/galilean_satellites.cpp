/*
 * Gives Jovicentric positions of the four Galilean satellites, with first and second time
 * derivatives, from equinoctial-element series. galilean_satellite_state looks up a constant
 * record by id and checks the time window. It then sums each element series at tau with sum_series
 * and solves the equinoctial Kepler equation by Newton steps. The orbit-plane position is tilted
 * by the inclination vector, turned into the equatorial J2000 frame by kGalileanRotation, then
 * into the ecliptic by the obliquity and scaled from AU to km. All shared data are constant
 * tables, so calls need no order.
 */
#include "theories/galilean_satellites.h"

#include "time/physical_constants.h"
#include "time/precession.h"

namespace velmor {
namespace {

// Series terms of the four satellites in evaluation order: amplitude (AU for a, dimensionless otherwise), phase
// (rad), frequency (rad/day).
constexpr GalileanTerm k501ASeries[] = {
    {0.0028210960212903, 0.0, 0.0},
};
constexpr GalileanTerm k501LSeries[] = {
    {-0.0001925258348666, 4.9369589722645, 0.01358483658305},
    {-9.70803596076e-05, 4.3188796477322, 0.01303413843243},
    {-8.988174165e-05, 1.9080016428617, 0.00305064867158},
    {-5.53101050262e-05, 1.4936156681569, 0.01293892891155},
};
constexpr GalileanTerm k501ZSeries[] = {
    {0.0041510849668155, 4.089939635545, -0.01290686414666},
    {0.0006260521444113, 1.446188898627, 3.5515522949802},
    {3.52747346169e-05, 2.1256287034578, 0.0001272741657},
};
constexpr GalileanTerm k501ZetaSeries[] = {
    {0.0003142172466014, 2.7964219722923, -0.002315096098},
    {9.04169207946e-05, 1.0477061879627, -0.00056920638196},
};
constexpr GalileanTerm k502ASeries[] = {
    {0.0044871037804314, 0.0, 0.0},
    {4.324367498e-07, 1.819645606291, 1.7822295777568},
};
constexpr GalileanTerm k502LSeries[] = {
    {0.0008576433172936, 4.3188693178264, 0.01303413830805},
    {0.0004549582875086, 1.4936531751079, 0.01293892881962},
    {0.0003248939825174, 1.8196494533458, 1.7822295777568},
    {-0.0003074250079334, 4.9377037005911, 0.01358483286724},
    {0.0001982386144784, 1.907986905476, 0.00305101212869},
    {0.0001834063551804, 2.1402853388529, 0.0014500978938},
    {-0.0001434383188452, 5.622214036663, 0.89111478887838},
    {-7.71939140944e-05, 4.300272437235, 2.6733443704266},
};
constexpr GalileanTerm k502ZSeries[] = {
    {-0.0093589104136341, 4.0899396509039, -0.01290686414666},
    {0.0002988994545555, 5.9097265185595, 1.7693227079462},
    {0.000213903639035, 2.1256289300016, 0.00012727418407},
    {0.0001980963564781, 2.743516829265, 0.00067797343009},
    {0.0001210388158965, 5.5839943711203, 3.20566149e-05},
    {8.37042048393e-05, 1.6094538368039, -0.90402165808846},
    {8.23525166369e-05, 1.4461887708689, 3.5515522949802},
};
constexpr GalileanTerm k502ZetaSeries[] = {
    {0.0040404917832303, 1.0477063169425, -0.0005692064054},
    {0.0002200421034564, 3.3368857864364, -0.00012491307307},
    {0.0001662544744719, 2.4134862374711, 0.0},
    {5.90282470983e-05, 5.9719930968366, -3.056160225e-05},
};
constexpr GalileanTerm k503ASeries[] = {
    {0.0071566594572575, 0.0, 0.0},
    {1.393029911e-06, 1.1586745884981, 2.6733443704266},
};
constexpr GalileanTerm k503LSeries[] = {
    {0.0002310797886226, 2.1402987195942, 0.00145009784384},
    {-0.0001828635964118, 4.3188672736968, 0.013034138282630002},
    {0.0001512378778204, 4.9373102372298, 0.01358483481252},
    {-0.0001163720969778, 4.300265986149, 2.6733443704266},
    {-9.55478069846e-05, 1.4936612842567, 0.01293892879857},
    {8.15246854464e-05, 5.6222137132535, 0.89111478887838},
    {-8.01219679602e-05, 1.2995922951532, 1.0034433456729},
    {-6.07017260182e-05, 0.64978769669231, 0.50172167043264},
};
constexpr GalileanTerm k503ZSeries[] = {
    {0.0014289811307319, 2.1256295942739, 0.00012727413029},
    {0.000771093122676, 5.5836330003496, 3.20643411e-05},
    {0.0005925911780766, 4.0899396636448, -0.01290686414666},
    {0.0002045597496146, 5.2713683670372, -0.12523544076106},
    {0.0001785118648258, 0.28743156721063, 0.8782079244252},
    {0.0001131999784893, 1.4462127277818, 3.5515522949802},
    {-6.5877816921e-05, 2.2702423990985, -1.7951364394537},
    {4.97058888328e-05, 5.9096792204858, 1.7693227129285},
};
constexpr GalileanTerm k503ZetaSeries[] = {
    {0.0015932721570848, 3.3368862796665, -0.00012491307058},
    {0.0008533093128905, 2.4133881688166, 0.0},
    {0.0003513347911037, 5.9720789850127, -3.056101771e-05},
    {-0.0001441929255483, 1.0477061764435, -0.00056920632124},
};
constexpr GalileanTerm k504ASeries[] = {
    {0.0125879701715314, 0.0, 0.0},
    {3.595204947e-06, 0.64965776007116, 0.50172168165034},
    {2.7580210652e-06, 1.808423578151, 3.1750660413359},
};
constexpr GalileanTerm k504LSeries[] = {
    {0.0005586040123824, 2.1404207189815, 0.00145009793231},
    {-0.0003805813868176, 2.7358844897853, 2.972965062e-05},
    {0.0002205152863262, 0.649796525964, 0.5017216724358},
    {0.0001877895151158, 1.8084787604005, 3.1750660413359},
    {7.66916975242e-05, 6.2720114319755, 1.3928364636651},
    {7.47056855106e-05, 1.2995916202344, 1.0034433456729},
};
constexpr GalileanTerm k504ZSeries[] = {
    {0.0073755808467977, 5.5836071576084, 3.206509914e-05},
    {0.0002065924169942, 5.9209831565786, 0.37648624194703},
    {0.0001589869764021, 0.28744006242623, 0.8782079244252},
    {-0.0001561131605348, 2.1257397865089, 0.00012727441285},
    {0.0001486043380971, 1.4462134301023, 3.5515522949802},
    {6.35073108731e-05, 5.9096803285954, 1.7693227129285},
    {5.99351698525e-05, 4.1125517584798, -2.7985797954589},
    {5.40660842731e-05, 5.5390350845569, 0.00286834082283},
    {-4.89596900866e-05, 4.6218149483338, -0.62695712529519},
};
constexpr GalileanTerm k504ZetaSeries[] = {
    {0.0038422977898495, 2.4133922085557, 0.0},
    {0.0022453891791894, 5.9721736773277, -3.056125525e-05},
    {-0.0002604479450559, 3.3368746306409, -0.00012491309972},
    {3.3211214323e-05, 5.5604137742337, 0.00290037688507},
};

// The sizeof ratio gives an element count only when name is an array itself, which holds for every
// table above.
#define VELMOR_SERIES(name) GalileanSeries{name, sizeof(name) / sizeof(name[0])}
// Entries sit in id order, because find_galilean_record indexes this array by id - 501. Each entry
// holds L0 (rad) and n (rad/day) before its four series.
const GalileanSatelliteRecord kGalileanRecords[4] = {
    {1.446213296021224, 3.5515522861824, VELMOR_SERIES(k501ASeries), VELMOR_SERIES(k501LSeries),
     VELMOR_SERIES(k501ZSeries), VELMOR_SERIES(k501ZetaSeries)},
    {-0.3735263437471362, 1.76932271112347, VELMOR_SERIES(k502ASeries), VELMOR_SERIES(k502LSeries),
     VELMOR_SERIES(k502ZSeries), VELMOR_SERIES(k502ZetaSeries)},
    {0.2874089391143348, 0.878207923589328, VELMOR_SERIES(k503ASeries), VELMOR_SERIES(k503LSeries),
     VELMOR_SERIES(k503ZSeries), VELMOR_SERIES(k503ZetaSeries)},
    {-0.3620341291375704, 0.376486233433828, VELMOR_SERIES(k504ASeries), VELMOR_SERIES(k504LSeries),
     VELMOR_SERIES(k504ZSeries), VELMOR_SERIES(k504ZetaSeries)},
};
#undef VELMOR_SERIES

// From the theory's Jupiter-based frame to the equatorial J2000 frame (rows).
constexpr double kGalileanRotation[9] = {
    0.999432765338654,   0.0303959428906285, -0.014499455961337,
    -0.0336771074697641, 0.902057912352809,  -0.430299169401,
    0.0,                 0.430543388542295,  0.9025698812754,
};

// Window ends as Julian dates, TDB. galilean_satellite_state converts them to split dates on every
// call.
constexpr double kWindowStart = 2305456.5;
constexpr double kWindowEnd = 2524602.5;
constexpr double kEpochOffsetDays = 18262.5;      // JD 2433282.5 is 18262.5 days before J2000
// A fixed number of Newton steps with no convergence test. The small k and h of these orbits leave
// the first-order guess already close.
constexpr int kKeplerNewtonSteps = 6;

// Sums amplitude cos (and sin) of phase + frequency tau over a series.
void sum_series(const GalileanSeries& series, const ScalarJet& tau, ScalarJet* cos_sum, ScalarJet* sin_sum) {
  ScalarJet c, s;
  for (std::size_t i = 0; i < series.count; ++i) {
    const GalileanTerm& term = series.terms[i];
    // Because tau's first derivative is 1, the argument's rate is the term's frequency in rad/day
    // and its second derivative is 0.
    const ScalarJet arg = jet_add(jet_constant(term.phase), jet_scale(tau, term.frequency));
    if (cos_sum != nullptr) c = jet_add(c, jet_scale(jet_cos(arg), term.amplitude));
    if (sin_sum != nullptr) s = jet_add(s, jet_scale(jet_sin(arg), term.amplitude));
  }
  if (cos_sum != nullptr) *cos_sum = c;
  if (sin_sum != nullptr) *sin_sum = s;
}

}  // namespace

const GalileanSatelliteRecord* find_galilean_record(std::int32_t id) {
  // The range check must come before indexing: 500 or 505 would otherwise read outside the
  // four-entry array.
  if (id < 501 || id > 504) return nullptr;
  return &kGalileanRecords[id - 501];
}

bool galilean_satellite_state(std::int32_t id, const SplitJulianDate& t, EclipticJet* out) {
  const GalileanSatelliteRecord* r = find_galilean_record(id);
  if (out == nullptr || r == nullptr) return false;
  SplitJulianDate start, end;
  // A window that fails to convert makes every call return false rather than compare against unset
  // dates.
  if (!sjd_from_jd(kWindowStart, &start) || !sjd_from_jd(kWindowEnd, &end)) return false;
  if (!sjd_is_valid(t) || sjd_less(t, start) || sjd_greater(t, end)) return false;

  // tau counts days from JD 2433282.5, with rate 1 per day, so all output derivatives are per day
  // and per day squared. At t = J2000, tau = 0 + 18262.5 = 18262.5.
  const ScalarJet tau{sjd_diff_days(kJ2000, t) + kEpochOffsetDays, 1.0, 0.0};
  ScalarJet a, l_sum, k, h, q, p;
  // a uses only cosines and the l sum only sines. The z series gives k from cosines and h from
  // sines; the zeta series gives q and p the same way.
  sum_series(r->a_series, tau, &a, nullptr);
  sum_series(r->l_series, tau, nullptr, &l_sum);
  sum_series(r->z_series, tau, &k, &h);
  sum_series(r->zeta_series, tau, &q, &p);
  // lambda = L0 + n tau + periodic sum. Example for 501 at tau = 0: 1.446213296021224 plus the l
  // terms.
  const ScalarJet lambda =
      jet_add(jet_add(jet_constant(r->mean_longitude_at_epoch), jet_scale(tau, r->mean_motion)), l_sum);

  // Eccentric longitude from lambda = F - k sin F + h cos F.
  ScalarJet f = jet_sub(jet_add(lambda, jet_mul(k, jet_sin(lambda))), jet_mul(h, jet_cos(lambda)));
  // Newton on g(F) = F - k sin F + h cos F - lambda. The residual is -g and the slope is g' = 1 -
  // k cos F - h sin F. Derivatives ride along in the jets, so f's rates come out with it.
  for (int i = 0; i < kKeplerNewtonSteps; ++i) {
    const ScalarJet sf = jet_sin(f), cf = jet_cos(f);
    const ScalarJet residual = jet_sub(jet_add(jet_sub(lambda, f), jet_mul(k, sf)), jet_mul(h, cf));
    const ScalarJet slope = jet_sub(jet_sub(jet_constant(1.0), jet_mul(k, cf)), jet_mul(h, sf));
    f = jet_add(f, jet_div(residual, slope));
  }
  const ScalarJet sf = jet_sin(f), cf = jet_cos(f);
  const ScalarJet one = jet_constant(1.0);
  const ScalarJet e2 = jet_add(jet_mul(k, k), jet_mul(h, h));
  // beta = 1 / (1 + sqrt(1 - e^2)). For a circular orbit, e2 = 0 gives beta = 1/2.
  const ScalarJet beta = jet_reciprocal(jet_add(one, jet_sqrt(jet_sub(one, e2))));
  const ScalarJet cross = jet_sub(jet_mul(h, cf), jet_mul(k, sf));
  // Orbit-plane coordinates. With k = h = 0, cross is 0 and the pair reduces to (a cos F, a sin
  // F), a circle of radius a.
  const ScalarJet x1 = jet_mul(a, jet_sub(jet_sub(cf, k), jet_mul(jet_mul(beta, h), cross)));
  const ScalarJet y1 = jet_mul(a, jet_add(jet_sub(sf, h), jet_mul(jet_mul(beta, k), cross)));

  // The inclination-vector rotation out of the orbit plane. With p = q = 0 it is the identity and
  // zp = 0; the zp factor needs p^2 + q^2 at most 1.
  const ScalarJet pq2 = jet_scale(jet_mul(p, q), 2.0);
  const ScalarJet xp = jet_add(jet_mul(jet_sub(one, jet_scale(jet_mul(p, p), 2.0)), x1), jet_mul(pq2, y1));
  const ScalarJet yp = jet_add(jet_mul(pq2, x1), jet_mul(jet_sub(one, jet_scale(jet_mul(q, q), 2.0)), y1));
  const ScalarJet zp = jet_mul(jet_scale(jet_sqrt(jet_sub(jet_sub(one, jet_mul(p, p)), jet_mul(q, q))), 2.0),
                               jet_sub(jet_mul(q, y1), jet_mul(p, x1)));

  // kGalileanRotation's rows are applied in order, m[0..2] giving xe, so the result lies in
  // equatorial J2000 axes.
  const double* m = kGalileanRotation;
  const ScalarJet xe = jet_add(jet_add(jet_scale(xp, m[0]), jet_scale(yp, m[1])), jet_scale(zp, m[2]));
  const ScalarJet ye = jet_add(jet_add(jet_scale(xp, m[3]), jet_scale(yp, m[4])), jet_scale(zp, m[5]));
  const ScalarJet ze = jet_add(jet_add(jet_scale(xp, m[6]), jet_scale(yp, m[7])), jet_scale(zp, m[8]));
  // Turns equatorial into ecliptic axes about x by the J2000 obliquity: y' = y cos e + z sin e and
  // z' = z cos e - y sin e. x stays unchanged, and kAuKm converts every component to km.
  const double ce = std::cos(kObliquityJ2000), se = std::sin(kObliquityJ2000);
  out->x = jet_scale(xe, kAuKm);
  out->y = jet_scale(jet_add(jet_scale(ye, ce), jet_scale(ze, se)), kAuKm);
  out->z = jet_scale(jet_sub(jet_scale(ze, ce), jet_scale(ye, se)), kAuKm);
  return true;
}

}  // namespace velmor
