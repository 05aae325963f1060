#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/ephemeris_file_view.h"
#include "formats/key_value_text.h"
#include "formats/mapped_file.h"
#include "formats/opm2_file.h"
#include "formats/spk_evaluator.h"
#include "formats/spk_kernel.h"
#include "formats/vkc1_catalog.h"
#include "formats/vke1_file.h"
#include "formats/vll1_grid.h"
#include "runtime/data_root_index.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"
#include "runtime/kepler_routes.h"
#include "support/file_changes.h"
#include "time/eop_table.h"
#include "time/file_bytes.h"
#include "time/pooled_file.h"

namespace velmor {
namespace {

const std::string kSource = VELMOR_SOURCE_DIR;

class DataPathTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor_paths_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A copy of a repository file in the temporary directory, so that it can be replaced.
  std::string copy(const std::string& from, const std::string& name) {
    const std::filesystem::path to = dir_ / name;
    std::filesystem::copy_file(kSource + "/" + from, to, std::filesystem::copy_options::overwrite_existing);
    return to.string();
  }
  // Renames a copy of `from` over `path`: the path now names another file, the old one lives on while open.
  void swap_in(const std::string& from, const std::string& path) {
    const std::string fresh = copy(from, "incoming");
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
  }

  std::filesystem::path dir_;
};

struct Reader {
  const char* name;
  std::function<bool(const std::string&)> reads;  // true when the reader accepted the path
};

// Every reader that takes a path. A FIFO without a writer would block an ordinary open forever; each must refuse it
// at once, like a directory and a device.
const std::vector<Reader>& every_reader() {
  static const std::vector<Reader> readers = {
      {"read_file_bytes", [](const std::string& p) {
         std::vector<std::uint8_t> bytes;
         return read_file_bytes(p.c_str(), &bytes) == kStatusOk;
       }},
      {"load_eop_file", [](const std::string& p) {
         EopTable table;
         const bool ok = load_eop_file(p.c_str(), &table) == kStatusOk;
         free_eop_table(&table);
         return ok;
       }},
      {"read_whole_file", [](const std::string& p) {
         std::vector<std::uint8_t> bytes;
         return read_whole_file(p, &bytes);
       }},
      {"open_mapped_file", [](const std::string& p) {
         MappedFile m;
         return open_mapped_file(&m, p);
       }},
      {"open_ephemeris_file_view", [](const std::string& p) {
         internal::EphemerisFileView v;
         const bool ok = open_ephemeris_file_view(&v, p);
         destroy_ephemeris_file_view(&v);
         return ok;
       }},
      {"open_opm2_file", [](const std::string& p) {
         std::shared_ptr<const Opm2File> file;
         return open_opm2_file(p, nullptr, &file) == kStatusOk;
       }},
      {"probe_opm2_path", [](const std::string& p) {
         Opm2EpheInfo ephe;
         Opm2GridInfo grid;
         return probe_opm2_path(p, &ephe, &grid, nullptr);
       }},
      {"read_key_value_text", [](const std::string& p) {
         KeyValueMap map;
         return read_key_value_text(p, "VKE1", &map);
       }},
      {"read_vke1_file", [](const std::string& p) {
         Vke1File file;
         return read_vke1_file(p, &file);
       }},
      {"build_kepler_evaluator_from_vke1", [](const std::string& p) {
         EphemerisEvaluator e;
         return build_kepler_evaluator_from_vke1(p, &e, 2451545.0, 2451546.0);
       }},
      {"parse_kepler_elements_text", [](const std::string& p) {
         std::vector<KeplerElements> sets;
         EphemerisRoute route;
         return parse_kepler_elements_text(p, 1, &sets, &route);
       }},
      {"open_kepler_catalog", [](const std::string& p) {
         KeplerCatalog view;
         const bool ok = open_kepler_catalog(&view, p);
         destroy_kepler_catalog(&view);
         return ok;
       }},
      {"build_kepler_evaluator_from_catalog", [](const std::string& p) {
         EphemerisEvaluator e;
         return build_kepler_evaluator_from_catalog(p, 0, &e, 2451545.0, 2451546.0);
       }},
      {"open_grid_file", [](const std::string& p) {
         GridFile grid;
         const bool ok = open_grid_file(&grid, p) == kStatusOk;
         close_grid_file(&grid);
         return ok;
       }},
      {"open_spk_kernel", [](const std::string& p) {
         internal::SpkKernel* kernel = nullptr;
         const bool ok = internal::open_spk_kernel(p, &kernel);
         internal::destroy_spk_kernel(kernel);
         return ok;
       }},
      {"build_spk_evaluator_from_path", [](const std::string& p) {
         EphemerisEvaluator e;
         return internal::build_spk_evaluator_from_path(p, 399, 3, &e, 2451541.0, 2451542.0);
       }},
      {"probe_file", [](const std::string& p) {
         std::vector<DiscoveryHandler> handlers;
         register_builtin_discovery_handlers(&handlers);
         std::vector<EphemerisRoute> routes;
         return probe_file(p, handlers, true, &routes);
       }},
      {"load_data_root_index", [](const std::string& p) {
         std::vector<EphemerisRoute> routes;
         return load_data_root_index(p, kSource + "/tests/data/spk", &routes);
       }},
  };
  return readers;
}

TEST_F(DataPathTest, EveryReaderRefusesFifosDirectoriesAndDevicesAtOnce) {
  const std::string fifo = (dir_ / "pipe.bsp").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string special[] = {fifo, dir_.string(), "/dev/null", "/dev/zero"};
  for (const auto& reader : every_reader()) {
    SCOPED_TRACE(reader.name);
    for (const auto& path : special) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(reader.reads(path));
    }
  }
}

// A file of each reader's own format (the evaluator builders need a window inside the file's own coverage, so not
// every reader has one).
const std::map<std::string, std::string>& reader_samples() {
  static const std::map<std::string, std::string> samples = {
      {"read_file_bytes", "tests/time/fixtures/finals2000A_excerpt.txt"},
      {"load_eop_file", "tests/time/fixtures/finals2000A_excerpt.txt"},
      {"read_whole_file", "tests/data/opm2/valid_kind1.opm2"},
      {"open_mapped_file", "tests/data/opm2/valid_kind1.opm2"},
      {"open_ephemeris_file_view", "tests/data/opm2/valid_kind1.opm2.gz"},
      {"open_opm2_file", "tests/data/opm2/valid_kind1.opm2"},
      {"probe_opm2_path", "tests/data/opm2/valid_kind1.opm2.gz"},
      {"read_key_value_text", "tests/fuzz_corpus/vke1/valid_minimal.vke1"},
      {"read_vke1_file", "tests/fuzz_corpus/vke1/valid_minimal.vke1"},
      {"parse_kepler_elements_text", "tests/fuzz_corpus/vke1/valid_minimal.vke1"},
      {"open_kepler_catalog", "tests/fuzz_corpus/vkc1/valid_three_objects.vkc1"},
      {"open_grid_file", "tests/fuzz_corpus/vll1/valid_small.vll1"},
      {"open_spk_kernel", "tests/data/spk/de421_excerpt.bsp"},
      {"build_spk_evaluator_from_path", "tests/data/spk/de421_excerpt.bsp"},
      {"probe_file", "tests/data/spk/de421_excerpt.bsp"},
  };
  return samples;
}

// Each reader still accepts a regular file of its format: the refusals above are not a reader that refuses all.
TEST_F(DataPathTest, EveryReaderAcceptsItsOwnFormat) {
  for (const auto& reader : every_reader()) {
    const auto it = reader_samples().find(reader.name);
    if (it == reader_samples().end()) continue;
    SCOPED_TRACE(reader.name);
    EXPECT_TRUE(reader.reads(kSource + "/" + it->second));
  }
}

// With every other descriptor of the process taken, each reader still opens its file as long as the descriptor
// pool holds an idle descriptor to give up: descriptors the pool merely keeps never make a data file fail to open.
TEST_F(DataPathTest, EveryReaderOpensWithTheDescriptorTableFullWhileThePoolHoldsIdleDescriptors) {
  const test_support::RefreshedFileLimit limit(64);
  std::vector<PooledFile*> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(open_pooled_file(copy("tests/data/spk/de421_excerpt.bsp", "kept" + std::to_string(i)), nullptr));
    ASSERT_NE(kept.back(), nullptr);
  }
  // Each reader runs once before the table is full: UBSan's first check of an object's type needs a descriptor of
  // its own. The failures are judged after the table is released, since a failing expectation needs some too.
  std::vector<std::string> failed[2];
  for (int full_table = 0; full_table < 2; ++full_table) {
    std::optional<test_support::ScopedFullDescriptorTable> full;
    if (full_table == 1) full.emplace();
    for (const auto& reader : every_reader()) {
      const auto it = reader_samples().find(reader.name);
      if (it != reader_samples().end() && !reader.reads(kSource + "/" + it->second)) {
        failed[full_table].push_back(reader.name);
      }
    }
  }
  EXPECT_EQ(failed[0], std::vector<std::string>{});
  EXPECT_EQ(failed[1], std::vector<std::string>{});
  for (PooledFile* f : kept) close_pooled_file(f);
}

// A kernel reads its segments long after it was opened. A file renamed over its path meanwhile is never read, and
// the opened file, whose last link the rename took (which moved its change time), is no longer the version opened:
// later builds fail.
TEST_F(DataPathTest, SpkKernelReadsOnlyTheFileItOpened) {
  const std::string path = copy("tests/data/spk/de421_excerpt.bsp", "kernel.bsp");
  internal::SpkKernel* kernel = nullptr;
  ASSERT_TRUE(internal::open_spk_kernel(path, &kernel));
  EphemerisEvaluator before;
  ASSERT_TRUE(internal::build_spk_evaluator(kernel, 399, 3, &before, 2451541.0, 2451542.0));
  swap_in("tests/data/spk/type03.bsp", path);
  EphemerisEvaluator after;
  EXPECT_FALSE(internal::build_spk_evaluator(kernel, 399, 3, &after, 2451541.0, 2451542.0));
  std::vector<double> words;
  EXPECT_TRUE(internal::read_daf_doubles(kernel, 1, 128, &words));  // the descriptor's file, not the one renamed in
  internal::destroy_spk_kernel(kernel);
}

// The whole-file readers keep the bytes of the file they opened when another is renamed over its path.
TEST_F(DataPathTest, WholeFileReadersKeepTheFileTheyOpened) {
  const std::string path = copy("tests/fuzz_corpus/vkc1/valid_three_objects.vkc1", "catalog.vkc1");
  MappedFile m;
  ASSERT_TRUE(open_mapped_file(&m, path));
  KeplerCatalog view;
  ASSERT_TRUE(open_kepler_catalog(&view, path));
  const std::vector<std::uint8_t> original(get_mapped_file_data(m), get_mapped_file_data(m) + get_mapped_file_size(m));
  swap_in("tests/fuzz_corpus/vll1/valid_small.vll1", path);
  EXPECT_EQ(std::vector<std::uint8_t>(get_mapped_file_data(m), get_mapped_file_data(m) + get_mapped_file_size(m)),
            original);
  CatalogObject o;
  ASSERT_TRUE(read_catalog_object(view, 0, &o));
  EphemerisEvaluator e;
  EXPECT_TRUE(build_kepler_evaluator_from_open_catalog(view, 0, &e, o.start, o.end));
  destroy_kepler_catalog(&view);
}

}  // namespace
}  // namespace velmor
