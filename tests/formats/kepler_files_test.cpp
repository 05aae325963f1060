/*
 * Tests the file formats that feed Keplerian evaluators: VKE1 element text, VKC1 catalog images,
 * VLL1 grids, and the key = value text parser under them. Corpus replay feeds every file of
 * tests/fuzz_corpus/<kind> to a reader and judges it by its file-name prefix. An accepted file
 * must also yield routes and evaluators that work across their window, and a refused one must
 * leave the reader's outputs cleared. Fixture tests then pin exact route fields, evaluator
 * windows, catalog string references, a work limit on checking index order, and grid open
 * statuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/kepler_routes.h"
#include "formats/vll1_grid.h"
#include "formats/vkc1_catalog.h"
#include "formats/key_value_text.h"
#include "time/little_endian.h"
#include "formats/mapped_file.h"
#include "formats/vke1_file.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// VELMOR_SOURCE_DIR is a macro the build must define. For example, fixture("vke1", "x") gives
// .../tests/fuzz_corpus/vke1/x.vke1.
std::string corpus(const std::string& kind) { return std::string(VELMOR_SOURCE_DIR) + "/tests/fuzz_corpus/" + kind; }
std::string fixture(const std::string& kind, const std::string& name) { return corpus(kind) + "/" + name + "." + kind; }

// A read failure is recorded with the path, and an empty vector is returned.
std::vector<std::uint8_t> bytes_of(const std::string& path) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(read_whole_file(path, &out)) << path;
  return out;
}

void free_evaluator(EphemerisEvaluator* e) {
  reset_ephemeris_evaluator(e);
  destroy_ephemeris_evaluator(e);
}

// Evaluates the first blob, so blobs must not be empty. && stops at the first failure, and a date
// that cannot be converted gives false.
bool evaluates_at(const EphemerisEvaluator& e, double jd) {
  SplitJulianDate t;
  Vector3 r, v, a;
  return sjd_from_jd(jd, &t) && e.position(t, e.blobs[0], &r) && e.velocity(t, e.blobs[0], &v) &&
         e.acceleration(t, e.blobs[0], &a);
}

// Every file of a corpus directory goes through the path-based reader; files named valid_* must be accepted and
// bad_* (one field broken each, written by tools/kepler_fixtures.py) refused. Other files are regression inputs
// from fuzzing, which need only to be read without fault.
template <typename Reader>
void replay_corpus(const std::string& kind, Reader read) {
  int valid = 0, bad = 0;
  for (const auto& entry : fs::directory_iterator(corpus(kind))) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const bool accepted = read(entry.path().string());
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (name.rfind("valid_", 0) == 0) {
      EXPECT_TRUE(accepted);
      ++valid;
    } else if (name.rfind("bad_", 0) == 0) {
      EXPECT_FALSE(accepted);
      ++bad;
    }
  }
  // At least one valid file and more than ten bad ones are required, so an empty or shrunken
  // corpus directory fails.
  EXPECT_GT(valid, 0);
  EXPECT_GT(bad, 10);
}

TEST(Vke1File, CorpusVerdicts) {
  replay_corpus("vke1", [](const std::string& path) {
    std::vector<KeplerElements> sets;
    EphemerisRoute route;
    // The number passed here reappears in route.block_key and route.source (see
    // RouteAndSetsInFileOrder).
    const bool ok = parse_kepler_elements_text(path, 1, &sets, &route);
    // A refusal must leave both the sets and the route empty.
    if (!ok) {
      EXPECT_TRUE(sets.empty());
      EXPECT_TRUE(route.path.empty());
      EXPECT_EQ(route.method_kind, 0);
      return false;
    }
    EphemerisEvaluator e;
    // An evaluator over the route's own window must evaluate at both of its ends.
    EXPECT_TRUE(build_kepler_evaluator_from_vke1(path, &e, route.jd_start, route.jd_end));
    EXPECT_TRUE(evaluates_at(e, route.jd_start));
    EXPECT_TRUE(evaluates_at(e, route.jd_end));
    free_evaluator(&e);
    return true;
  });
}

TEST(Vkc1File, CorpusVerdicts) {
  replay_corpus("vkc1", [](const std::string& path) {
    KeplerCatalog view;
    // The catalog is initialized before open so that destroy is valid on the failure path too.
    init_kepler_catalog(&view);
    if (!open_kepler_catalog(&view, path)) {
      EXPECT_EQ(view.image, nullptr);
      EXPECT_FALSE(is_mapped_file_open(view.file));
      destroy_kepler_catalog(&view);
      return false;
    }
    // Every object in an accepted catalog must give a route and an evaluator that works at its
    // window's midpoint.
    for (std::uint32_t i = 0; i < view.object_count; ++i) {
      EphemerisRoute route;
      EXPECT_TRUE(make_catalog_entry_route(path, &view, i, &route));
      EphemerisEvaluator e;
      EXPECT_TRUE(build_kepler_evaluator_from_open_catalog(view, i, &e, route.jd_start, route.jd_end));
      EXPECT_TRUE(evaluates_at(e, 0.5 * (route.jd_start + route.jd_end)));
      free_evaluator(&e);
    }
    destroy_kepler_catalog(&view);
    return true;
  });
}

// A refused image leaves no pointer into it behind (the caller may free the bytes next), whichever rule failed.
TEST(Vkc1Validation, FailureClearsTheView) {
  replay_corpus("vkc1", [](const std::string& path) {
    const std::vector<std::uint8_t> bytes = bytes_of(path);
    KeplerCatalog view;
    // Accepted images are skipped here; only refusals are inspected.
    if (validate_kepler_catalog(&view, bytes.data(), bytes.size())) return true;
    const void* pointers[] = {view.image, view.header, view.objects, view.elements, view.index, view.pool};
    for (const void* p : pointers) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(view.size + view.pool_size + view.pool_last_zero, 0u);
    EXPECT_EQ(view.object_count + view.element_count + view.index_count, 0u);
    return false;
  });
}

TEST(Vll1File, CorpusVerdicts) {
  replay_corpus("vll1", [](const std::string& path) {
    GridFile grid;
    init_grid_file(&grid);
    // Any refused corpus grid must report a bad format, not another status, and leave no image or
    // open file behind.
    const StatusCode status = open_grid_file(&grid, path);
    if (status != kStatusOk) {
      EXPECT_EQ(status, kStatusBadFileFormat);
      EXPECT_EQ(grid.image, nullptr);
      EXPECT_FALSE(is_mapped_file_open(grid.file));
    } else {
      // On success, samples start at the 64-bit little-endian offset stored at byte 32 of the
      // header.
      EXPECT_EQ(grid.samples, grid.image + load_u64_le(grid.header + 32));
    }
    close_grid_file(&grid);
    return status == kStatusOk;
  });
}

KeyValueMap map_of(const std::string& value) { return KeyValueMap{{"k", value}}; }

// Hex floats, infinities, subnormals and a leading + are accepted. A decimal comma, a second
// number, a suffix, a leading vertical tab and an empty string are refused.
TEST(KeyValueText, ConvertsWholeValuesOnly) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } doubles[] = {
      {"2451545.25", true, 2451545.25}, {"0x1.8p1", true, 3.0},     {"-inf", true, -INFINITY},
      {"1e-320", true, 1e-320},         {"+.5", true, 0.5},         {"1,5", false, 0},
      {"1.0 2.0", false, 0},            {"2.5d", false, 0},         {"\v1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.text);
    double v = -7.0;
    EXPECT_EQ(lookup_double(map_of(c.text), "k", &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  double nan_value = 0.0;
  EXPECT_TRUE(lookup_double(map_of("nan"), "k", &nan_value));
  EXPECT_TRUE(std::isnan(nan_value));
  // The string is three bytes long, so the bytes after the zero count as trailing text.
  EXPECT_FALSE(lookup_double(map_of(std::string("1\0x", 3)), "k", &nan_value)) << "embedded zero byte";

  // The full int32 range is accepted, and each refused form leaves the output at 77: out of range,
  // hex, a trailing comment, a bare sign, two signs, a decimal point.
  const struct {
    const char* text;
    bool ok;
    std::int32_t value;
  } ints[] = {
      {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN}, {"+12", true, 12},
      {"2147483648", false, 0},         {"-2147483649", false, 0},        {"99999999999999999999", false, 0},
      {"0x10", false, 0},               {"12 # comment", false, 0},       {"-", false, 0},
      {"+-1", false, 0},                {"1.0", false, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    std::int32_t v = 77;
    EXPECT_EQ(lookup_int(map_of(c.text), "k", &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77) << "a refused value must leave the output alone";
  }

  const struct {
    const char* text;
    bool ok;
    std::uint32_t value;
  } counts[] = {{"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"-1", false, 0}, {"+3", true, 3}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.text);
    std::uint32_t v = 0;
    EXPECT_EQ(lookup_uint32(map_of(c.text), "k", &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Comments and blank lines may come before the magic line, which is trimmed of spaces and CR. A
// value is everything after the first =, and a repeated key keeps its last value. An empty key or
// value, a key before the magic line, or text fused to the magic word is refused.
TEST(KeyValueText, LineRules) {
  const struct {
    const char* text;
    bool ok;
    const char* key;
    const char* value;
  } cases[] = {
      {"# c\n\n  VKE1 \r\na = b = c\r\n", true, "a", "b = c"},
      {"VKE1\nx = 1\nx = 2\n", true, "x", "2"},
      {"VKE1\n\t# indented comment\nk=v", true, "k", "v"},
      {"VKE1\n", true, nullptr, nullptr},
      {"VKE1\nk =\n", false, nullptr, nullptr},
      {"VKE1\n = v\n", false, nullptr, nullptr},
      {"x = 1\nVKE1\n", false, nullptr, nullptr},
      {"VKE1x\n", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyValueMap map;
    EXPECT_EQ(parse_key_value_text(c.text, std::strlen(c.text), "VKE1", &map), c.ok);
    if (c.key != nullptr) {
      // operator[] is used, so a key that is missing would show up as an empty string.
      EXPECT_EQ(map[c.key], c.value);
    }
  }
}

// The file lists its two sets in reverse date order. The parser keeps file order, while the route
// window spans both sets.
TEST(Vke1File, RouteAndSetsInFileOrder) {
  const std::string path = fixture("vke1", "valid_two_sets_reversed");
  std::vector<KeplerElements> sets;
  EphemerisRoute route;
  ASSERT_TRUE(parse_kepler_elements_text(path, 5, &sets, &route));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].jd_tdb_start, 2451500.5);
  EXPECT_EQ(sets[1].jd_tdb_start, 2451000.5);
  EXPECT_EQ(sets[0].target, 2000001);
  EXPECT_EQ(sets[0].center, 10);
  EXPECT_EQ(route.block_key, (RouteBlockKey{2000001, 10, 3001, 5}));
  EXPECT_EQ(route.source, (SourceKey{4, 5, 1, 0}));
  EXPECT_EQ(route.method_kind, kMethodKeplerElements);
  EXPECT_EQ(route.method_id, 3001);
  EXPECT_EQ(route.frame, 1);
  EXPECT_EQ(route.jd_start, 2451000.5);
  EXPECT_EQ(route.jd_end, 2452000.5);
  EXPECT_EQ(route.path, path);
  EXPECT_EQ(route.block_mode, kRouteSingleBlock);

  // 2147483648 exceeds int32, and the refusal also clears the sets and route from the previous
  // call.
  EXPECT_FALSE(parse_kepler_elements_text(path, 2147483648ull, &sets, &route));
  EXPECT_TRUE(sets.empty());
  EXPECT_TRUE(route.path.empty());
  EXPECT_FALSE(parse_kepler_elements_text(corpus("vke1") + "/missing.vke1", 1, &sets, &route));
}

TEST(Vke1File, EvaluatorWindowMustLieInsideCoverage) {
  const std::string path = fixture("vke1", "valid_two_sets_reversed");
  const struct {
    double start, end;
    bool ok;
  } cases[] = {{2451000.5, 2452000.5, true}, {2451400, 2451600, true}, {2451000.5, 2452001.5, false},
               {2450999.5, 2451500, false},  {NAN, 2451500, false},    {2451600, 2451400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.end);
    EphemerisEvaluator e;
    EXPECT_EQ(build_kepler_evaluator_from_vke1(path, &e, c.start, c.end), c.ok);
    if (c.ok) {
      EXPECT_EQ(e.data_size, 48u + 88u * 2);  // both sets overlap both accepted windows
    }
    // Also runs after a failed build, so freeing must be valid on an evaluator that was refused.
    free_evaluator(&e);
  }
}

// Every test opens valid_three_objects afresh, and SetUp aborts the test if the open fails.
class Vkc1Catalog : public testing::Test {
 protected:
  void SetUp() override {
    init_kepler_catalog(&view_);
    ASSERT_TRUE(open_kepler_catalog(&view_, path_));
  }
  void TearDown() override { destroy_kepler_catalog(&view_); }
  const std::string path_ = fixture("vkc1", "valid_three_objects");
  KeplerCatalog view_;
};

TEST_F(Vkc1Catalog, EntryRoutes) {
  EphemerisRoute route;
  ASSERT_TRUE(make_catalog_entry_route(path_, &view_, 1, &route));
  EXPECT_EQ(route.block_key, (RouteBlockKey{2000001, 10, 3004, 1}));
  EXPECT_EQ(route.source, (SourceKey{6, 1, 7, 0}));
  EXPECT_EQ(route.method_kind, kMethodKeplerCatalogEntry);
  EXPECT_EQ(route.catalog_index, 1u);
  EXPECT_EQ(route.jd_start, 2451000.5);
  EXPECT_EQ(route.jd_end, 2453000.5);
  EXPECT_EQ(route.path, path_);
  // Index 3 is past the three objects; the refusal clears the route's path.
  EXPECT_FALSE(make_catalog_entry_route(path_, &view_, 3, &route));
  EXPECT_TRUE(route.path.empty());
  EXPECT_FALSE(make_catalog_entry_route("", &view_, 0, &route));
  EXPECT_FALSE(make_catalog_entry_route(path_, nullptr, 0, &route));
}

TEST_F(Vkc1Catalog, EvaluatorWindows) {
  const struct {
    std::uint32_t object;
    double start, end;
    bool ok;
    std::uint64_t sets;
  } cases[] = {
      {0, 2451000.5, 2453000.5, true, 2},  {0, 2451000.5, 2453001.5, false, 0}, {2, 2451200.5, 2452800.5, true, 1},
      {2, 2451000.5, 2452000.5, false, 0}, {1, 2452000.5, 2452000.5, false, 0}, {3, 2451000.5, 2452000.5, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.object << " [" << c.start << ", " << c.end << "]");
    EphemerisEvaluator e;
    EXPECT_EQ(build_kepler_evaluator_from_open_catalog(view_, c.object, &e, c.start, c.end), c.ok);
    if (c.ok) {
      EXPECT_EQ(e.method_kind, kMethodKeplerElements);
      EXPECT_EQ(e.data_size, 48 + 88 * c.sets);
    }
    free_evaluator(&e);
  }
  EphemerisEvaluator e;
  EXPECT_TRUE(build_kepler_evaluator_from_catalog(path_, 1, &e, 2451000.5, 2453000.5));
  free_evaluator(&e);
  // The path-based builder opens the catalog itself; bad_frame_2 must be refused there too.
  EXPECT_FALSE(build_kepler_evaluator_from_catalog(fixture("vkc1", "bad_frame_2"), 0, &e, 2451000.5, 2453000.5));
}

TEST_F(Vkc1Catalog, StringReferences) {
  // Pool "\0ceres\0pallas\0vesta\0": every offset up to the last terminator is a string.
  const struct {
    std::uint64_t offset;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {3, true}, {19, true}, {20, false}, {1ull << 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(is_catalog_string(view_, c.offset), c.ok);
  }
}

// A catalog of one object and `index_rows` index rows of equal keys whose names start at descending offsets inside
// one long run of 'a' (each name a prefix of the previous one's suffix, so correctly ordered).
std::vector<std::uint8_t> catalog_with_index(std::uint32_t index_rows, std::uint32_t run) {
  const std::vector<std::uint8_t> base = bytes_of(fixture("vkc1", "valid_three_objects"));
  // The object fields below sit at 196 + 64 * o, so this keeps a 196-byte header, three 64-byte
  // object records and four 80-byte records after them.
  std::vector<std::uint8_t> image(base.begin(), base.begin() + 196 + 3 * 64 + 4 * 80);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) image[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) image[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  const std::uint64_t index_offset = image.size();
  // Each index row is 16 bytes: a 32-bit name offset, a 32-bit zero and a 64-bit 5. With run = 50,
  // offset 50 holds "a" and offset 49 holds "aa", because the pool is a zero, 50 'a' bytes, then a
  // zero.
  for (std::uint32_t r = 0; r < index_rows; ++r) {
    image.resize(image.size() + 16);
    put32(image.size() - 16, run - r);  // names at run, run - 1, ...: "a", "aa", ... ascending
    put32(image.size() - 12, 0);
    put64(image.size() - 8, 5);
  }
  const std::uint64_t pool_offset = image.size();
  image.push_back(0);
  image.insert(image.end(), run, 'a');
  image.push_back(0);
  // Header fields at 20, 44, 52 and 60 take the row count, index offset, pool offset and pool
  // size. The size is run + 2 for the two zeros.
  put32(20, index_rows);
  put64(44, index_offset);
  put64(52, pool_offset);
  put64(60, run + 2);
  // The names of the objects must stay valid strings of the new pool.
  for (int o = 0; o < 3; ++o) {
    // Offset 0 is the empty string at the start of the new pool.
    put32(196 + 64 * o + 40, 0);
    put32(196 + 64 * o + 44, 0);
  }
  return image;
}

TEST(Vkc1Validation, EqualKeyNameOrderIsBoundedWork) {
  KeplerCatalog view;
  std::vector<std::uint8_t> small = catalog_with_index(50, 50);
  EXPECT_TRUE(validate_kepler_catalog(&view, small.data(), small.size()));
  // Misordered names are still caught.
  std::swap(small[196 + 3 * 64 + 4 * 80], small[196 + 3 * 64 + 4 * 80 + 16]);
  EXPECT_FALSE(validate_kepler_catalog(&view, small.data(), small.size()));
  // 20000 names of up to 20000 shared bytes would cost 2e8 byte comparisons: refused past the work budget.
  std::vector<std::uint8_t> large = catalog_with_index(20000, 20000);
  EXPECT_FALSE(validate_kepler_catalog(&view, large.data(), large.size()));
}

TEST(Vll1File, OpenStatuses) {
  GridFile grid;
  init_grid_file(&grid);
  EXPECT_EQ(open_grid_file(nullptr, fixture("vll1", "valid_small")), kStatusInvalidArgument);
  EXPECT_EQ(open_grid_file(&grid, ""), kStatusInvalidArgument);
  EXPECT_EQ(open_grid_file(&grid, corpus("vll1") + "/missing.vll1"), kStatusFileNotFound);
  EXPECT_EQ(open_grid_file(&grid, fixture("vll1", "valid_small")), kStatusOk);
  // valid_small is 240 bytes: a 192-byte header and then the samples.
  EXPECT_EQ(grid.size, 192u + 48u);
  EXPECT_EQ(grid.samples, grid.image + 192);
  // Opening a bad file on a grid that is already open reports a bad format and leaves its image
  // null.
  EXPECT_EQ(open_grid_file(&grid, fixture("vll1", "bad_data_offset_odd")), kStatusBadFileFormat);
  EXPECT_EQ(grid.image, nullptr);
  close_grid_file(&grid);
  // close_grid_file accepts null.
  close_grid_file(nullptr);
}

}  // namespace
}  // namespace velmor
