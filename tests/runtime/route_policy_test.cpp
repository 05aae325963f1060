/*
 * Tests route policies: how add_route_spec orders specs and numbers them, the default policy
 * table, which answers a spec allows, how routes are ranked and how rank overrides are looked up,
 * and how order_policy_by_rank reorders a policy's specs. Each test builds its own RoutePolicy,
 * RoutePolicyMap or RuntimeRegistry, so no state passes between tests. Two tests run code under
 * FailAllocationsAfter to show it still gives its answer when no allocation can succeed.
 */
#include "runtime/route_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/builtin_routes.h"
#include "runtime/kernel_names.h"
#include "support/failing_allocator.h"

namespace velmor {
namespace {

TEST(RoutePolicy, AddRouteSpecKeepsOrderAndSequence) {
  RoutePolicy p;
  // A method id of 0 is refused: nothing is stored and no sequence number is used up.
  EXPECT_FALSE(add_route_spec(&p, 2, 0, 100, "zero method", false, false));
  EXPECT_TRUE(p.specs.empty());
  EXPECT_EQ(p.next_sequence, 0u);

  // Specs are kept sorted by priority, highest first, so "first" (440) goes ahead of "rebuilt"
  // (435) even though it is added after it.
  ASSERT_TRUE(add_route_spec(&p, 2, 1, 435, "rebuilt", false, true));
  ASSERT_TRUE(add_route_spec(&p, 9, 2, 440, "first", false, false));
  ASSERT_TRUE(add_route_spec(&p, 5, 2, 300, "tie a", false, false));
  ASSERT_TRUE(add_route_spec(&p, 6, 2, 300, "tie b", false, false));
  ASSERT_EQ(p.specs.size(), 4u);
  EXPECT_EQ(p.specs[0].label, "first");

  // Updating (2, 1) with priority 500 and no label moves it to the front, keeps label and sequence.
  ASSERT_TRUE(add_route_spec(&p, 2, 1, 500, nullptr, true, false));
  ASSERT_EQ(p.specs.size(), 4u);
  EXPECT_EQ(p.specs[0].label, "rebuilt");
  EXPECT_EQ(p.specs[0].sequence, 0u);
  EXPECT_EQ(p.specs[0].priority, 500);
  EXPECT_TRUE(p.specs[0].spk_auxiliaries);
  EXPECT_FALSE(p.specs[0].builtin_auxiliaries);
  // The update keeps sequence 0 and uses up no new number, so the four additions used 0 to 3 and
  // leave next_sequence at 4. The update's flags replace both old ones: builtin_auxiliaries goes
  // from true to false.
  EXPECT_EQ(p.next_sequence, 4u);
  // Equal priorities stay in insertion order after later additions.
  ASSERT_TRUE(add_route_spec(&p, 7, 2, 300, "tie c", false, false));
  // "tie c" goes behind "tie a" and "tie b", all at 300, so among equal priorities insertion order
  // decides, not the order of the last resort.
  std::vector<std::string> labels;
  for (const RouteSpec& s : p.specs) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"rebuilt", "first", "tie a", "tie b", "tie c"}));
}

TEST(RoutePolicy, DefaultPoliciesTryKernelsInPriorityOrder) {
  RoutePolicyMap policies;
  ASSERT_TRUE(install_default_route_policies(&policies));
  // Policy keys 0 to 3. Key 0 is the full walk of 53 specs; the other three hold one spec each.
  ASSERT_EQ(policies.size(), 4u);
  const RoutePolicy& p = policies.at(0);
  ASSERT_EQ(p.specs.size(), 53u);

  struct Expected {
    std::uint64_t source_id;
    std::int32_t method_id, priority;
  };
  const Expected head[] = {
      {spk_product_key(0, 442), 2, 440},
      {2, 1, 435},
      {spk_product_key(0, 441), 2, 430},
      {spk_product_key(0, 440), 2, 420},
      {spk_product_key(0, 438), 2, 419},
  };
  for (std::size_t i = 0; i < std::size(head); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.specs[i].source_id, head[i].source_id);
    EXPECT_EQ(p.specs[i].method_id, head[i].method_id);
    EXPECT_EQ(p.specs[i].priority, head[i].priority);
  }
  // Only the built-in spec at 435 uses builtin auxiliaries; the leading DE spec uses SPK ones.
  EXPECT_TRUE(p.specs[1].builtin_auxiliaries);
  EXPECT_FALSE(p.specs[1].spk_auxiliaries);
  EXPECT_TRUE(p.specs[0].spk_auxiliaries);

  // After the DE kernels (down to de102 at 398) come the satellite kernels by priority, ties in list order.
  EXPECT_EQ(p.specs[25].source_id, spk_product_key(0, 102));
  // These six kernels share priority 397 and sit at indices 26 to 31 in the order they are listed.
  const std::uint64_t satellites_397[] = {spk_product_key(1, 99), spk_product_key(2, 365), spk_product_key(3, 441),
                                          spk_product_key(4, 182), spk_product_key(5, 98), spk_product_key(6, 60)};
  for (std::size_t i = 0; i < std::size(satellites_397); ++i) {
    EXPECT_EQ(p.specs[26 + i].source_id, satellites_397[i]) << i;
    EXPECT_EQ(p.specs[26 + i].priority, 397);
    EXPECT_FALSE(p.specs[26 + i].spk_auxiliaries);
  }
  EXPECT_EQ(p.specs[32].source_id, spk_product_key(2, 349));
  EXPECT_EQ(p.specs[46].source_id, spk_product_key(3, 415));

  // The last six of the 53 specs, at indices 47 to 52; index 50 is {8, 4002, 250}.
  const Expected tail[] = {{2, 2, 389}, {1, 1, 300}, {0, 1, 290}, {8, 4002, 250}, {6, 3003, 200}, {4, 3001, 100}};
  for (std::size_t i = 0; i < std::size(tail); ++i) {
    SCOPED_TRACE(i);
    const RouteSpec& s = p.specs[47 + i];
    EXPECT_EQ(s.source_id, tail[i].source_id);
    EXPECT_EQ(s.method_id, tail[i].method_id);
    EXPECT_EQ(s.priority, tail[i].priority);
  }
  EXPECT_EQ(p.specs[50].label, "builtin semi-analytical ephemeris");

  const Expected singles[] = {{0, 1, 100}, {0, 2, 100}, {8, 4002, 100}};
  for (std::uint64_t key = 1; key <= 3; ++key) {
    const RoutePolicy& q = policies.at(key);
    ASSERT_EQ(q.specs.size(), 1u);
    EXPECT_EQ(q.specs[0].source_id, singles[key - 1].source_id);
    EXPECT_EQ(q.specs[0].method_id, singles[key - 1].method_id);
    EXPECT_FALSE(q.specs[0].spk_auxiliaries || q.specs[0].builtin_auxiliaries);
  }
  // Key 3 is the built-in method on its own, with no auxiliaries.
  EXPECT_EQ(policies.at(3).specs[0].label, "builtin semi-analytical ephemeris only");
}

TEST(RoutePolicy, SpecAllowsRefusesAuxiliaryOnlyAnswers) {
  RouteSpec plain;
  RouteSpec rebuilt;
  rebuilt.builtin_auxiliaries = true;
  RouteSpec de;
  de.spk_auxiliaries = true;
  struct Case {
    const RouteSpec* spec;
    bool own, auxiliary, allowed;
  };
  // An answer that rests only on auxiliaries (own false, auxiliary true) is refused by a spec that
  // has either auxiliary flag. The same answer is allowed for the plain spec, and any answer with
  // own set is allowed.
  const Case cases[] = {
      {&plain, false, false, true}, {&plain, false, true, true},   {&plain, true, true, true},
      {&rebuilt, false, true, false}, {&rebuilt, true, true, true}, {&rebuilt, false, false, true},
      {&de, false, true, false},    {&de, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.spec == &plain ? "plain" : c.spec == &de ? "de" : "rebuilt") << " own "
                                    << c.own << " aux " << c.auxiliary);
    EXPECT_EQ(route_spec_allows(*c.spec, SpecFlags{c.own, c.auxiliary}), c.allowed);
  }
}

// Picks the method id from the kind: SPK 2, OPM2 1, any other kind 4002.
EphemerisRoute ranked_route(MethodKind kind, std::uint64_t source_id, const char* path) {
  EphemerisRoute r;
  r.method_kind = kind;
  r.method_id = kind == kMethodSpk ? 2 : kind == kMethodOpm2 ? 1 : 4002;
  r.source.source_id = source_id;
  r.path = path;
  return r;
}

TEST(RoutePolicy, RouteRankAndStableSort) {
  SourceRankOverrides none;
  // With no overrides an OPM2 route ranks by its source_id (7 here) and the de440 product ranks
  // 980. External SPK, built-in theory and Kepler-element routes rank 0.
  EXPECT_EQ(route_rank(none, ranked_route(kMethodOpm2, 7, "a.opm2")), 7);
  EXPECT_EQ(route_rank(none, ranked_route(kMethodSpk, spk_product_key(0, 440), "de440.bsp")), 980);
  EXPECT_EQ(route_rank(none, ranked_route(kMethodSpk, kSourceExternalSpk, "x.bsp")), 0);
  EXPECT_EQ(route_rank(none, ranked_route(kMethodBuiltinTheory, 8, "")), 0);
  EXPECT_EQ(route_rank(none, ranked_route(kMethodKeplerElements, 4, "k.vke1")), 0);

  SourceRankOverrides o;
  o.by_path["/eph/special.bsp"] = -5;
  o.by_file_name["boost.bsp"] = 2000;
  // An override replaces the computed rank. Paths match whatever the case of their letters, and
  // the file name is taken after a backslash as well as a slash.
  EXPECT_EQ(route_rank(o, ranked_route(kMethodSpk, spk_product_key(0, 440), "/EPH/Special.bsp")), -5);
  EXPECT_EQ(route_rank(o, ranked_route(kMethodOpm2, 3, "C:\\x\\BOOST.bsp")), 2000);

  // Equal ranks keep registration order; higher ranks move ahead.
  std::vector<EphemerisRoute> v = {ranked_route(kMethodSpk, kSourceExternalSpk, "a"),
                                   ranked_route(kMethodSpk, spk_product_key(0, 421), "b"),
                                   ranked_route(kMethodSpk, kSourceExternalSpk, "c"),
                                   ranked_route(kMethodSpk, spk_product_key(0, 440), "d"),
                                   ranked_route(kMethodSpk, kSourceExternalSpk, "e")};
  // The sort is stable. d (de440) leads and b (de421) follows, then the three external files, all
  // at rank 0, stay in the order a, c, e.
  sort_candidates_by_rank(&v, &none);
  std::string order;
  for (const auto& r : v) order += r.path;
  EXPECT_EQ(order, "dbace");
  // compare_route_rank gives -1 when the first route ranks higher, 1 when it ranks lower and 0 on
  // a tie.
  EXPECT_EQ(compare_route_rank(none, v[0], v[1]), -1);
  EXPECT_EQ(compare_route_rank(none, v[1], v[0]), 1);
  EXPECT_EQ(compare_route_rank(none, v[2], v[3]), 0);
}

// Overrides are keyed by lowercase path or file name; a route's path matches whatever the case of its letters.
TEST(RoutePolicy, RankOverrideLookup) {
  SourceRankOverrides o;
  o.by_path["/eph/special.bsp"] = -5;
  o.by_file_name["boost.bsp"] = 2000;
  o.by_file_name["Upper.bsp"] = 7;  // not a lowercase key: no path matches it
  struct Case {
    const char* path;
    bool found;
    std::int32_t rank;
  };
  // A path override needs the whole path, apart from letter case: a prefix directory, a trailing
  // slash or a dropped letter misses. A file-name override needs the exact last component, apart
  // from letter case.
  const Case cases[] = {
      {"/eph/special.bsp", true, -5},   {"/EPH/Special.BSP", true, -5},
      {"/eph/special.bs", false, 0},    {"/x/eph/special.bsp", false, 0},
      {"/eph/special.bsp/", false, 0},  {"Boost.BSP", true, 2000},
      {"C:\\x\\BOOST.bsp", true, 2000}, {"/a/boost.bspx", false, 0},
      {"/a/Upper.bsp", false, 0},       {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The starting value of 1 shows that a miss writes 0 into the rank, not that it leaves the
    // rank as it was.
    std::int32_t rank = 1;
    EXPECT_EQ(lookup_rank_override(o, ranked_route(kMethodSpk, kSourceExternalSpk, c.path), &rank), c.found);
    EXPECT_EQ(rank, c.rank);
  }
}

// The lookup makes no lowered copies: an override holds even when memory has run out, rather than leaving the file
// its own rank.
TEST(RoutePolicy, RankOverrideLookupNeedsNoMemory) {
  SourceRankOverrides o;
  o.by_path["/eph/special.bsp"] = -5;
  o.by_file_name["boost.bsp"] = 2000;
  const EphemerisRoute by_path = ranked_route(kMethodSpk, spk_product_key(0, 440), "/EPH/Special.bsp");
  const EphemerisRoute by_name = ranked_route(kMethodOpm2, 3, "C:\\ephemerides\\BOOST.bsp");
  std::int64_t path_rank = 0, name_rank = 0;
  {
    // With no allocation allowed to succeed, both lookups must still find their override.
    test_support::FailAllocationsAfter no_memory(0);
    path_rank = route_rank(o, by_path);
    name_rank = route_rank(o, by_name);
  }
  EXPECT_EQ(path_rank, -5);
  EXPECT_EQ(name_rank, 2000);
}

TEST(RoutePolicy, LowercaseBasename) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both separators are honoured. A trailing separator gives an empty name, and bytes above ASCII
  // pass through unchanged.
  const Case cases[] = {{"C:/eph\\DE440.BSP", "de440.bsp"}, {"Mixed_42-Z.Bsp", "mixed_42-z.bsp"},
                        {"dir/", ""}, {"/a/b/Ab\xC3\x89.opm2", "ab\xC3\x89.opm2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lowercase_basename(c.path), c.name);
  }
}

// An SPK route with a full key and window, fit to register, so that order_policy_by_rank can find
// its file name.
EphemerisRoute spk_file_route(std::uint64_t source_id, const char* path) {
  EphemerisRoute r = ranked_route(kMethodSpk, source_id, path);
  r.target = 399;
  r.center = 3;
  r.frame = 1;
  r.source.source_tag = 1;
  r.jd_start = 2451545.0;
  r.jd_end = 2451600.0;
  return r;
}

TEST(RoutePolicy, OrderByRankFollowsOverridesOfRegisteredFiles) {
  RoutePolicyMap policies;
  ASSERT_TRUE(install_default_route_policies(&policies));
  const RoutePolicy& p = policies.at(0);
  RuntimeRegistry registry;
  ASSERT_TRUE(add_route(&registry, spk_file_route(spk_product_key(0, 440), "/eph/de440.bsp")));
  ASSERT_TRUE(add_route(&registry, spk_file_route(spk_product_key(0, 441), "/eph/de441.bsp")));

  SourceRankOverrides empty;
  // Empty overrides leave every spec where the policy put it, pointer for pointer.
  std::vector<const RouteSpec*> order = order_policy_by_rank(p, &registry, &empty);
  ASSERT_EQ(order.size(), p.specs.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], &p.specs[i]) << i;
  // A null registry and null overrides are accepted and give one entry per spec.
  EXPECT_EQ(order_policy_by_rank(p, nullptr, nullptr).size(), p.specs.size());

  // An override on the de440 file lifts the de440 spec into the first SPK position; de442 and de441 move one SPK
  // slot down. The OPM2 spec between them keeps its place.
  SourceRankOverrides o;
  o.by_file_name["de440.bsp"] = 5000;
  // Before the override the first five were de442, the OPM2 spec, de441, de440, de438. Raising
  // de440 reorders only the SPK slots 0, 2 and 3, to de440, de442, de441, while the OPM2 spec
  // stays at index 1.
  order = order_policy_by_rank(p, &registry, &o);
  ASSERT_EQ(order.size(), p.specs.size());
  EXPECT_EQ(order[0]->source_id, spk_product_key(0, 440));
  EXPECT_EQ(order[1]->source_id, 2u);
  EXPECT_EQ(order[1]->method_id, 1);
  EXPECT_EQ(order[2]->source_id, spk_product_key(0, 442));
  EXPECT_EQ(order[3]->source_id, spk_product_key(0, 441));
  // de438 is not registered, so the override has nothing to move it by and it keeps slot 4.
  EXPECT_EQ(order[4]->source_id, spk_product_key(0, 438));

  // An override that matches no registered file changes nothing.
  SourceRankOverrides elsewhere;
  elsewhere.by_file_name["other.bsp"] = 5000;
  // No registered route has this file name, so the order stays as the policy gives it.
  order = order_policy_by_rank(p, &registry, &elsewhere);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], &p.specs[i]) << i;
}

}  // namespace
}  // namespace velmor
