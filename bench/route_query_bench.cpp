// Route query costs. Usage (from the repository root): route_query_bench [test data directory, default tests/data]
// Warm hits through the process-wide runtime with the built-in routes (the state the module runs in), each next to
// the cost of the theory evaluation alone, with the heap allocations per query; the same against the DE421 excerpt
// in a context of its own; then the cold cost of one block per method kind (cache emptied before each query); then
// what the descriptor pool adds to a kernel read: with the descriptor held, and reopened (the pool kept at two
// descriptors, three files read in turn), beside a bare pread and fstat.
// Prints: name, nanoseconds per call, heap allocations per call, calls.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime/builtin_routes.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/kepler_routes.h"
#include "runtime/kernel_names.h"
#include "runtime/route_query.h"
#include "formats/spk_kernel.h"
#include "sources/body_provider.h"
#include "theories/builtin_theories.h"
#include "time/julian_epochs.h"
#include "time/pooled_file.h"

namespace {
// Incremented by every replacement operator new below; time_calls reads it before and after a loop
// to get allocations per call. Relaxed order suffices because only the total is read.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global allocator, so every heap allocation in the process is counted, library code
// included. A zero-byte request asks malloc for one byte so a distinct pointer comes back. A
// failed malloc throws bad_alloc as a throwing new must.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Counted like the throwing form, but yields null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
// Every delete form calls free, matching the malloc the replacement new forms use.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace velmor;

namespace {

// Loop bodies add their results here; the volatile store keeps the timed calls from being
// optimised out.
volatile double sink = 0.0;

// One timed loop's figures: nanoseconds per call and heap allocations per call.
struct Figure {
  double ns;
  double allocations;
};

// The allocation count is a per-call average and may be fractional; for example 100000 allocations
// over 50000 calls gives 2.00.
template <class F>
Figure time_calls(int calls, F&& f) {
  const long a0 = g_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::nano>(t1 - t0).count() / calls, double(g_allocations.load() - a0) / calls};
}

void print(const std::string& name, const Figure& f, int calls) {
  std::printf("%-52s %10.1f ns %6.2f alloc %9d calls\n", name.c_str(), f.ns, f.allocations, calls);
}

template <class F>
double measure(const std::string& name, int calls, F&& f) {
  // Untimed warm-up of calls / 10 + 1 runs, at least one even when calls is below 10.
  for (int i = 0; i < calls / 10 + 1; ++i) f(i);  // warm
  // A single timed round, unlike measure_pair, which keeps the best of five.
  Figure best = time_calls(calls, f);
  print(name, best, calls);
  return best.ns;
}

// Two loops timed in alternation, five rounds, the fastest round of each kept: the machine is shared, and the
// difference of two slow loops is only meaningful when both ran under the same load.
template <class F, class G>
void measure_pair(const std::string& a_name, F&& a, const std::string& b_name, G&& b, int calls) {
  // Warms both loops, interleaved, before any round is timed.
  for (int i = 0; i < calls / 10 + 1; ++i) {
    a(i);
    b(i);
  }
  // Both start at 1e300 so the first round replaces them; each keeps the allocation count of its
  // own fastest round.
  Figure fa{1e300, 0}, fb{1e300, 0};
  for (int round = 0; round < 5; ++round) {
    const Figure x = time_calls(calls, a);
    const Figure y = time_calls(calls, b);
    if (x.ns < fa.ns) fa = x;
    if (y.ns < fb.ns) fb = y;
  }
  print(a_name, fa, calls);
  print(b_name, fb, calls);
  // The second loop's time minus the first's; with noise it can come out negative.
  std::printf("%-52s %10.1f ns\n", ("  difference, " + b_name).c_str(), fb.ns - fa.ns);
}

// 256 instants at the midpoints of equal slices, so none falls on either end; with jd0 = 2451545
// and 3650 days the first is about JD 2451552.13. Callers pick one with i & 255.
std::vector<SplitJulianDate> instants(double jd0, double days) {
  std::vector<SplitJulianDate> out;
  for (int i = 0; i < 256; ++i) {
    SplitJulianDate t;
    sjd_from_jd(jd0 + days * (i + 0.5) / 256.0, &t);
    out.push_back(t);
  }
  return out;
}

RouteRequest question(std::int32_t target, std::int32_t center, const SplitJulianDate& t) {
  RouteRequest q;
  q.target = target;
  q.center = center;
  q.time = t;
  q.parts = 3;
  return q;
}

// Configures the process-wide runtime with default settings; if that fails, nothing in this
// section is measured.
void warm_runtime() {
  RuntimeConfig config;
  runtime_config_init(&config);
  if (!configure_runtime(config)) {
    std::printf("configure_runtime failed\n");
    return;
  }
  const auto ts = instants(2451545.0, 3650.0);
  const int calls = 50000;
  struct Pair {
    std::int32_t target, center, theory_target, theory_center;
  };
  // The runtime is asked for target/center, the theory evaluated directly for
  // theory_target/theory_center; in the third pair these are reversed, so the runtime side answers
  // the reverse of what the theory side evaluates.
  for (const Pair& p : {Pair{301, 399, 301, 399}, Pair{399, 10, 399, 10}, Pair{10, 399, 399, 10}}) {
    BuiltinTheoryParams params{p.theory_target, p.theory_center, 0.0, 0.0};
    get_builtin_coverage(p.theory_target, p.theory_center, &params.start, &params.end);
    EphemerisEvaluator e;
    build_builtin_evaluator(p.theory_target, p.theory_center, &e, params.start, params.end);
    BodyProvider provider;
    select_body_provider(&e, p.theory_target, &provider);
    // The theory evaluation is timed without the runtime, over the evaluator's whole built-in
    // coverage.
    const auto theory = [&](int i) {
      StateVector s;
      // i is never negative, so i & 255 equals i % 256 and cycles over the 256 instants.
      query_body_state(ts[static_cast<std::size_t>(i) & 255], &provider, 3, &s);
      sink = sink + s.position.x;
    };
    const auto query = [&](int i) {
      StateResult r;
      EphemerisDiagnostic d;
      runtime_query_state(question(p.target, p.center, ts[static_cast<std::size_t>(i) & 255]), &r, &d);
      sink = sink + r.state.position.x;
    };
    // Theory goes first, so the printed difference is the runtime's time minus the theory's.
    measure_pair("theory " + std::to_string(p.theory_target) + "/" + std::to_string(p.theory_center), theory,
                 "runtime " + std::to_string(p.target) + "/" + std::to_string(p.center), query, calls);
  }
}

// A context of its own with the built-in routes and the DE421 excerpt's routes (those the SPK handler makes).
struct Context {
  RuntimeRegistry registry;
  RuntimeCache cache;
  RoutePolicyMap policies;
  SourceRankOverrides overrides;
  RouteQueryContext context;
  // Builds a cache of 512 entries, installs the default route policies, and makes the first of
  // them the context's default policy; the policies must be installed before at(0) is taken.
  Context() {
    cache_construct(&cache, 512);
    install_default_route_policies(&policies);
    inflight_table_holder_init(&context);
    route_query_context_set_registry(&context, &registry);
    route_query_context_set_cache(&context, &cache);
    route_query_context_set_default_policy(&context, &policies.at(0));
    route_query_context_set_rank_overrides(&context, &overrides);
  }
  // Only the cache needs explicit destruction; the other members are destroyed with the object.
  ~Context() { cache_destroy(&cache); }
};

// Opens the kernel only to read its segment summaries and adds one SPK route per summary.
void add_spk_routes(RuntimeRegistry* registry, const std::string& path) {
  internal::SpkKernel* kernel = nullptr;
  if (!internal::open_spk_kernel(path, &kernel)) {
    std::printf("cannot open %s\n", path.c_str());
    return;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  // Copies the summaries, so `s` stays valid after the kernel is destroyed on the next line.
  std::vector<internal::SpkSegmentSummary> s = kernel->summaries;
  internal::destroy_spk_kernel(kernel);
  const auto add = [&](std::int32_t t, std::int32_t c, double a, double b) {
    EphemerisRoute r;
    r.target = t;
    r.center = c;
    r.method_id = 2;
    r.frame = 1;
    r.method_kind = kMethodSpk;
    r.source = {classify_kernel_name(path), 1, 1, 0};
    // Summary bounds are seconds from J2000; dividing by the day length and adding the J2000
    // Julian date gives a JD, so 864000 s becomes ten days after J2000.
    r.jd_start = a / kSecondsPerDay + kJ2000JulianDate;
    r.jd_end = b / kSecondsPerDay + kJ2000JulianDate;
    r.path = path;
    set_spk_block_grid(&r);
    add_route(registry, r);
  };
  for (const auto& x : s) add(x.target, x.center, x.start, x.stop);
  // Two extra routes over the first segment's span; this requires the kernel to list at least one
  // segment.
  add(3, 10, s[0].start, s[0].stop);
  add(301, 399, s[0].start, s[0].stop);
}

void warm_de421(const std::string& data) {
  Context x;
  register_builtin_routes(&x.registry);
  add_spk_routes(&x.registry, data + "/spk/de421_excerpt.bsp");
  const auto ts = instants(2451553.0, 14.0);  // one 32-day block
  // Each pair is timed separately; measure's warm-up has already loaded the needed block before
  // timing starts.
  for (const auto& p : {std::pair{301, 399}, std::pair{399, 10}, std::pair{10, 399}}) {
    const std::string name = "DE421 excerpt " + std::to_string(p.first) + "/" + std::to_string(p.second);
    measure(name, 100000, [&](int i) {
      StateResult r;
      query_state_by_policy(&x.context, question(p.first, p.second, ts[static_cast<std::size_t>(i) & 255]), &r,
                            nullptr);
      sink = sink + r.state.position.x;
    });
  }
}

// A fresh context holding only this route, queried at one instant with the cache emptied before
// every call, so each call loads the same block again.
void cold(const std::string& name, const EphemerisRoute& route, double jd, int calls) {
  Context x;
  add_route(&x.registry, route);
  RoutePolicy policy;
  // The request's own policy holds a single spec naming this route's method id.
  add_route_spec(&policy, 0, route.method_id, 1, nullptr, false, false);
  SplitJulianDate t;
  sjd_from_jd(jd, &t);
  RouteRequest q = question(route.target, route.center, t);
  q.policy = &policy;
  measure("cold block " + name, calls, [&](int) {
    cache_clear(&x.cache);
    StateResult r;
    const StatusCode s = query_state_by_policy(&x.context, q, &r, nullptr);
    // A failing status is printed on every call, and that call is still timed.
    if (s != kStatusOk) std::printf("%s: status %d\n", name.c_str(), s);
    sink = sink + r.state.position.x;
  });
}

// Three 8-day blocks from JD 2451400.5; 3 × 8 = 24 days matches jd_end − jd_start.
EphemerisRoute opm2_route(const std::string& path) {
  EphemerisRoute r;
  r.target = 301;
  r.center = 399;
  r.method_id = 1;
  r.frame = 1;
  r.method_kind = kMethodOpm2;
  r.source = {7, 1, 1, 0};
  r.jd_start = 2451400.5;
  r.jd_end = 2451424.5;
  r.block_mode = kRouteOpm2Grid;
  r.block_epoch = 2451400.5;
  r.block_step = 8.0;
  r.block_first = 0;
  r.block_count = 3;
  r.path = path;
  return r;
}

void cold_blocks(const std::string& data) {
  EphemerisRoute builtin_moon, builtin_earth;
  make_builtin_route(301, 399, &builtin_moon);
  make_builtin_route(399, 10, &builtin_earth);
  cold("built-in 301/399", builtin_moon, 2451600.0, 2000);
  cold("built-in 399/10", builtin_earth, 2451600.0, 2000);
  // The probe context serves only to build the SPK routes; each 301/399 route found in it is timed
  // in a cold context of its own.
  Context probe;
  add_spk_routes(&probe.registry, data + "/spk/de421_excerpt.bsp");
  for (const EphemerisRoute& r : probe.registry.routes) {
    if (r.target == 301 && r.center == 399) cold("SPK DE421 301/399 (resource kept)", r, 2451550.0, 2000);
  }
  cold("OPM2 (resource kept)", opm2_route(data + "/opm2/valid_kind1.opm2"), 2451401.0, 2000);
  // The same route read from the gzip-compressed file, beside the plain one above.
  cold("OPM2 gzip", opm2_route(data + "/opm2/valid_kind1.opm2.gz"), 2451401.0, 2000);
  std::vector<KeplerElements> sets;
  EphemerisRoute vke1;
  // The Kepler file lives in the fuzz corpus one level above the data directory; it is timed only
  // if it parses.
  if (parse_kepler_elements_text(data + "/../fuzz_corpus/vke1/valid_minimal.vke1", 1, &sets, &vke1)) {
    cold("VKE1 Kepler file (resource kept)", vke1, 2451500.5, 2000);
  }
  const std::string catalog = data + "/../fuzz_corpus/vkc1/valid_three_objects.vkc1";
  KeplerCatalog view;
  init_kepler_catalog(&view);
  EphemerisRoute entry;
  if (open_kepler_catalog(&view, catalog) && make_catalog_entry_route(catalog, &view, 0, &entry)) {
    cold("VKC1 catalog entry (file read per block)", entry, 0.5 * (entry.jd_start + entry.jd_end), 2000);
  }
  // Runs whether or not the catalog opened.
  destroy_kepler_catalog(&view);
}

// Reads cycle over the file's first 8 KiB, (i & 7) × 1024, in every variant, so the figures
// compare.
void descriptor_pool(const std::string& data) {
  const std::string path = data + "/spk/de421_excerpt.bsp";
  unsigned char buffer[1024];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  measure("pread + fstat 1 KiB (no pool)", 200000, [&](int i) {
    struct stat st;
    // Adds the byte count plus 1 when fstat succeeds, keeping both calls' results in use.
    sink = sink + static_cast<double>(::pread(fd, buffer, 1024, (i & 7) * 1024)) + (::fstat(fd, &st) == 0);
  });
  ::close(fd);
  PooledFile* held = open_pooled_file(path, nullptr);
  if (held == nullptr) return;
  measure("pooled read 1 KiB, descriptor held", 200000, [&](int i) {
    sink = sink + read_pooled_file(held, (i & 7) * 1024, buffer, 1024);
  });
  close_pooled_file(held);
  struct rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 8;  // the pool then keeps two descriptors
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  // The pool is told to re-read the limit after each change, here and once the saved limit is
  // restored.
  refresh_pooled_descriptor_limit();
  PooledFile* files[3] = {};
  for (PooledFile*& f : files) f = open_pooled_file(path, nullptr);
  if (files[0] != nullptr && files[1] != nullptr && files[2] != nullptr) {
    // Reads go round-robin over three files, one more than the two descriptors the pool keeps.
    measure("pooled read 1 KiB, descriptor reopened", 50000, [&](int i) {
      sink = sink + read_pooled_file(files[i % 3], (i & 7) * 1024, buffer, 1024);
    });
  }
  for (PooledFile* f : files) close_pooled_file(f);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  refresh_pooled_descriptor_limit();
}

}  // namespace

// Runs the warm runtime section first; the later sections build contexts of their own. The data
// directory comes from the first argument.
int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : "tests/data";
  warm_runtime();
  warm_de421(data);
  cold_blocks(data);
  descriptor_pool(data);
  return 0;
}
