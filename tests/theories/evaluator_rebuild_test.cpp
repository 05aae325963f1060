#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "formats/kepler_elements.h"
#include "formats/mapped_file.h"
#include "formats/opm2_evaluator.h"
#include "formats/spk_evaluator.h"
#include "theories/builtin_theories.h"

namespace velmor {
namespace {

static_assert(!std::is_copy_constructible_v<EphemerisEvaluator> && !std::is_copy_assignable_v<EphemerisEvaluator>);
static_assert(std::is_nothrow_move_constructible_v<EphemerisEvaluator>);
static_assert(!std::is_copy_constructible_v<MappedFile> && !std::is_copy_assignable_v<MappedFile>);
static_assert(std::is_nothrow_move_constructible_v<MappedFile>);

int g_released = 0;
void count_release(void*) { ++g_released; }

// An evaluator that already holds one blob, as one kept from an earlier build would.
void hold_one_blob(EphemerisEvaluator* e, int* blob) {
  e->release = count_release;
  e->blobs = {blob};
  e->data_size = sizeof(int);
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(read_whole_file(path, &bytes)) << path;
  return bytes;
}

struct Builder {
  const char* name;
  std::function<bool(EphemerisEvaluator*, bool succeed)> build;
};

// Every builder, given an evaluator that still holds a blob, releases it exactly once, whether the new build succeeds
// or fails, and a rebuilt evaluator holds only its own blob.
TEST(EvaluatorBuilders, ReleaseWhatTheOutputHeldBeforeFillingIt) {
  const std::string data = std::string(VELMOR_SOURCE_DIR) + "/tests/data/";
  const std::vector<std::uint8_t> opm2 = file_bytes(data + "opm2/valid_kind1.opm2");
  KeplerElements set;
  ASSERT_TRUE(make_kepler_elements(2000001, 10, &set, 2451000, 2452000, 2451545, 2.9591220828559115e-4, 1.3, 0.1, 0.2,
                                   0.3, 0.4, 0.0));
  const Builder builders[] = {
      {"builtin", [](EphemerisEvaluator* e, bool ok) {
         return build_builtin_evaluator(3, 10, e, ok ? 2451545.0 : -1e9, 2451600.0);  // -1e9: before the coverage
       }},
      {"kepler", [&](EphemerisEvaluator* e, bool ok) {
         return build_kepler_evaluator(&set, 1, e, 2451100, ok ? 2451900 : 2453000);
       }},
      {"opm2", [&](EphemerisEvaluator* e, bool ok) {
         return build_opm2_evaluator(opm2.data(), ok ? opm2.size() : 3, nullptr, e);
       }},
      {"spk", [&](EphemerisEvaluator* e, bool ok) {
         return internal::build_spk_evaluator_from_path(data + "spk/de421_excerpt.bsp", 399, 3, e, 2451541.0,
                                              ok ? 2451542.0 : 2451540.0);
       }},
  };
  for (const auto& b : builders) {
    SCOPED_TRACE(b.name);
    for (const bool succeed : {true, false}) {
      SCOPED_TRACE(succeed);
      int blob = 0;
      g_released = 0;
      EphemerisEvaluator e;
      hold_one_blob(&e, &blob);
      EXPECT_EQ(b.build(&e, succeed), succeed);
      EXPECT_EQ(g_released, 1);
      EXPECT_EQ(e.blobs.size(), succeed ? 1u : 0u);
      if (succeed) {
        EXPECT_NE(e.blobs[0], &blob);
        EXPECT_NE(e.release, &count_release);
        // A second build into the same evaluator frees the first one's blob (the leak checker of the sanitizer
        // build sees it otherwise).
        EXPECT_TRUE(b.build(&e, true));
        EXPECT_EQ(e.blobs.size(), 1u);
      }
      reset_ephemeris_evaluator(&e);
    }
  }
}

TEST(EphemerisEvaluator, MovesHandTheBlobsOverOnce) {
  int first = 0, second = 0;
  g_released = 0;
  {
    EphemerisEvaluator a;
    hold_one_blob(&a, &first);
    EphemerisEvaluator b(std::move(a));
    EXPECT_TRUE(a.blobs.empty());
    EXPECT_EQ(a.data_size, 0u);
    ASSERT_EQ(b.blobs.size(), 1u);
    EphemerisEvaluator c;
    hold_one_blob(&c, &second);
    c = std::move(b);  // releases c's own blob, takes b's
    EXPECT_EQ(g_released, 1);
    EXPECT_TRUE(b.blobs.empty());
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(c.blobs[0], &first);
  }
  EXPECT_EQ(g_released, 2);  // c's destructor released the moved blob; a and b held nothing
}

}  // namespace
}  // namespace velmor
