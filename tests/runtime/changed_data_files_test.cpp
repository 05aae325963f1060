// Data files changed under a configured registry: cut to nothing or to half, replaced by a rename or rewritten in
// place. Blocks built before the change answer as before, a block built afterwards comes from the bytes the
// configuration saw or fails as unloadable (-1003, which ends the walk); no change takes the process down or mixes
// two contents. The queries take the direct routes only, so the block's own status is the answer (a policy walk
// would go on to compose the pair and report why that failed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/temp_data_file.h"
#include "formats/daf_builder.h"
#include "formats/opm2_format.h"
#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_root_index.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/index_images.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/source_paths.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/gzip_bytes.h"
#include "support/opm2_writer.h"
#include "support/process_io.h"
#include "support/vkc1_writer.h"

namespace velmor {
namespace {

using test_support::bytes_read_so_far;
using test_support::catalog_of_bodies;
using test_support::file_bytes;
using test_support::gzip_of;
using test_support::modification_time;
using test_support::move_modification_time_on;
using test_support::opm2_of_pair;
using test_support::repo_data;
using test_support::set_modification_time;
using test_support::TempTree;
using test_support::vke1_of_body;
using testing_support::QueryFixture;
using testing_support::request;
using testing_support::tdb;

using Bytes = std::vector<std::uint8_t>;

// The product with every coefficient scale doubled: a valid product of the same pair, span and size whose states
// differ everywhere.
Bytes with_doubled_scales(Bytes product) {
  std::vector<Opm2DirectoryEntry> entries;
  EXPECT_TRUE(read_opm2_directory(product.data(), product.size(), &entries));
  const Opm2DirectoryEntry* qntb = find_opm2_chunk(entries, kOpm2TagQntb);
  EXPECT_NE(qntb, nullptr);
  if (qntb == nullptr) return product;
  const std::uint16_t n = load_u16_le(product.data() + qntb->offset + 2);
  for (std::uint16_t j = 0; j < n; ++j) {
    std::uint8_t* at = product.data() + qntb->offset + 8 + 8 * j;
    double scale;
    std::memcpy(&scale, at, 8);
    scale *= 2;
    std::memcpy(at, &scale, 8);
  }
  return product;
}

// Writes `bytes` over the file's first bytes, in place.
void rewrite_in_place(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

struct Change {
  const char* name;
  std::function<void(const TempTree&, const std::string& path, const Bytes& other)> apply;
};

const Change kChanges[] = {
    {"truncated to 0", [](const TempTree&, const std::string& p, const Bytes&) { std::filesystem::resize_file(p, 0); }},
    {"truncated to half",
     [](const TempTree&, const std::string& p, const Bytes&) {
       std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
     }},
    {"replaced by a rename",
     [](const TempTree& tree, const std::string& p, const Bytes& other) {
       const std::string incoming = tree.write("incoming.tmp", other);
       ASSERT_EQ(std::rename(incoming.c_str(), p.c_str()), 0);
     }},
    {"rewritten in place",
     [](const TempTree&, const std::string& p, const Bytes& other) {
       rewrite_in_place(p, other);
       move_modification_time_on(p);
     }},
    {"rewritten in place, its time put back",
     [](const TempTree&, const std::string& p, const Bytes& other) {
       const struct timespec time = modification_time(p);
       rewrite_in_place(p, other);
       set_modification_time(p, time);
     }},
};

// How a block built after the change fares: from the pages the first build read and verified, or from the file
// read again (a plain product through its descriptor, a gzip product from its path), which fails.
enum class Later { kFromVerifiedPages, kFromTheDescriptor, kFromThePath };

struct Product {
  const char* name;
  bool gzip;
  bool large;  // generated, 100,000 segments: the fields of its last block lie pages away from its first's
  Later later;
};
const Product kProducts[] = {{"plain", false, false, Later::kFromVerifiedPages},
                             {"plain, blocks far apart", false, true, Later::kFromTheDescriptor},
                             {"gzip", true, false, Later::kFromThePath}};

Bytes product_bytes(const Product& product, const Bytes& small) {
  if (!product.large) return small;
  test_support::Opm2Spec spec;
  spec.segments = 100'000;
  return test_support::opm2_product_bytes(spec);
}

enum class Road { kSourcePath, kDataRootIndex };

// The registry of the product at `root`/product.opm2, through a source path or through the data root's index (a
// first registration scans the root and writes the index, the second reads it).
void register_product(const std::string& root, Road road, RuntimeRegistry* registry) {
  if (road == Road::kSourcePath) {
    ASSERT_TRUE(register_source_path((root + "/product.opm2").c_str(), true, registry));
    return;
  }
  {
    RuntimeRegistry scanned;
    ASSERT_TRUE(register_data_roots({root}, &scanned));
  }
  const Bytes index = file_bytes(root + "/index.opc");
  ASSERT_FALSE(index.empty());
  std::vector<EphemerisRoute> from_index;
  ASSERT_TRUE(load_data_root_index(root + "/index.opc", root, &from_index));
  ASSERT_TRUE(register_data_roots({root}, registry));
  EXPECT_EQ(file_bytes(root + "/index.opc"), index);
}

StateVector state_of_untouched_product(const TempTree& tree, const Bytes& bytes, const SplitJulianDate& t) {
  const std::string path = tree.write("untouched.opm2", bytes);
  QueryFixture reference;
  EXPECT_TRUE(register_source_path(path.c_str(), true, &reference.registry));
  StateResult r;
  EXPECT_EQ(query_direct_state(&reference.context, request(301, 399, t), &r, nullptr), kStatusOk);
  return r.state;
}

TEST(ChangedDataFiles, Opm2BlocksAfterAChangeComeFromTheConfiguredBytesOrFail) {
  const Bytes small = file_bytes(repo_data("data/opm2/full_directory.opm2"));
  ASSERT_FALSE(small.empty());
  struct Case {
    const Product* product;
    Road road;
    const Change* change;
    std::string root;
  };
  // Every case's product is written first, those read through an index put there an hour ago, and all are then
  // left to settle at once: only bytes of a file changed more than the margin before they were read are kept.
  TempTree tree;
  std::vector<Case> cases;
  std::vector<Bytes> originals, others;
  for (const Product& product : kProducts) {
    const Bytes original = product_bytes(product, small);
    for (const Road road : {Road::kSourcePath, Road::kDataRootIndex}) {
      for (const Change& change : kChanges) {
        const std::string root = tree.path(std::to_string(cases.size()) + "/data");
        const std::string path = tree.write(std::to_string(cases.size()) + "/data/product.opm2",
                                            product.gzip ? gzip_of(original) : original);
        if (road == Road::kDataRootIndex) set_modification_time(path, {std::time(nullptr) - 3600, 0});
        cases.push_back({&product, road, &change, root});
      }
    }
    originals.push_back(original);
    others.push_back(product.gzip ? gzip_of(with_doubled_scales(original)) : with_doubled_scales(original));
  }
  test_support::wait_until_settled(tree.path());
  for (const Case& c : cases) {
    const Product& product = *c.product;
    const Change& change = *c.change;
    SCOPED_TRACE(testing::Message() << product.name << ", " << (c.road == Road::kSourcePath ? "source path" : "index")
                                    << ", " << change.name);
    const Bytes& original = originals[static_cast<std::size_t>(c.product - kProducts)];
    const Bytes& other = others[static_cast<std::size_t>(c.product - kProducts)];
    const std::string path = c.root + "/product.opm2";
    QueryFixture f;
    register_product(c.root, c.road, &f.registry);
    EphemerisRoute route;
    ASSERT_TRUE(route_at(&f.registry, 0, &route));
    ASSERT_EQ(route.target, 301);
    ASSERT_EQ(route.center, 399);
    ASSERT_GT(route.block_count, 1u);
    const SplitJulianDate first = tdb(route.jd_start + 0.25);
    const SplitJulianDate last = tdb(route.jd_end - 0.25);
    StateResult built;
    ASSERT_EQ(query_direct_state(&f.context, request(301, 399, first), &built, nullptr), kStatusOk);

    change.apply(tree, path, other);

    StateResult again;
    ASSERT_EQ(query_direct_state(&f.context, request(301, 399, first), &again, nullptr), kStatusOk);
    EXPECT_TRUE(again.from_cache);
    EXPECT_EQ(again.state.position.x, built.state.position.x);
    EXPECT_EQ(again.state.velocity.z, built.state.velocity.z);

    // A plain product's pages, verified when they were read, live while a block built from them is cached and
    // build the other blocks they hold. Pages not read yet come through the descriptor, whose file must still be
    // the version configured: a rename over the path took that file's last link, which moved its change time.
    // A gzip product is read again for every block, and is no longer the file configured.
    StateResult next;
    EphemerisDiagnostic d;
    const StatusCode s = query_direct_state(&f.context, request(301, 399, last), &next, &d);
    const bool configured_bytes = product.later == Later::kFromVerifiedPages;
    if (!configured_bytes) {
      EXPECT_EQ(s, kStatusBlockLoadFailed);
      EXPECT_EQ(d.status, kStatusBlockLoadFailed);
      EXPECT_EQ(d.attempted_method_id, 1);
    } else {
      ASSERT_EQ(s, kStatusOk);
      const StateVector want = state_of_untouched_product(tree, original, last);
      EXPECT_EQ(next.state.position.x, want.position.x);
      EXPECT_EQ(next.state.position.y, want.position.y);
      EXPECT_EQ(next.state.velocity.z, want.velocity.z);
    }

    // Once nothing holds the bytes, the file is read again and must be the version configured.
    cache_clear(&f.cache);
    EXPECT_EQ(query_direct_state(&f.context, request(301, 399, first), &next, &d), kStatusBlockLoadFailed);
    EXPECT_EQ(d.status, kStatusBlockLoadFailed);
  }
}

// Catalogs are read again for every block and kernels by record: a block built after the change fails as
// unloadable, a block built before keeps answering.
TEST(ChangedDataFiles, CatalogAndKernelBlocksAfterAChangeFail) {
  struct Case {
    const char* file;
    const char* name;
    std::int32_t built_target, built_center;
    double built_jd;
    std::int32_t later_target, later_center;
    double later_jd;
  };
  // The catalog's other object and the kernel's Earth-Moon barycentre are built only after the change.
  const Case cases[] = {
      {"fuzz_corpus/vkc1/valid_three_objects.vkc1", "catalog.vkc1", 0, 0, 0.0, 0, 0, 0.0},
      {"data/spk/de421_excerpt.bsp", "kernel.bsp", 301, 3, 2451541.25, 3, 0, 2451541.25},
  };
  // Every file is written first and left to settle, so that the blocks built before the change are kept.
  TempTree tree;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < std::size(kChanges); ++k) {
      paths.push_back(tree.write(std::to_string(paths.size()) + "/" + c.name, file_bytes(repo_data(c.file))));
    }
  }
  test_support::wait_until_settled(tree.path());
  auto next_path = paths.begin();
  for (const Case& c : cases) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << change.name);
      const Bytes bytes = file_bytes(repo_data(c.file));
      const std::string path = *next_path++;
      QueryFixture f;
      ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
      std::vector<RouteRequest> built_and_later;
      if (c.built_target != 0) {
        built_and_later = {request(c.built_target, c.built_center, tdb(c.built_jd)),
                           request(c.later_target, c.later_center, tdb(c.later_jd))};
      } else {
        EphemerisRoute a, b;
        ASSERT_TRUE(route_at(&f.registry, 0, &a));
        ASSERT_TRUE(route_at(&f.registry, 2, &b));  // another object (routes 0 and 1 are two methods of one)
        ASSERT_NE(a.target, b.target);
        built_and_later = {request(a.target, a.center, tdb(a.jd_start + 0.5 * (a.jd_end - a.jd_start))),
                           request(b.target, b.center, tdb(b.jd_start + 0.5 * (b.jd_end - b.jd_start)))};
      }
      StateResult built, again, later;
      ASSERT_EQ(query_direct_state(&f.context, built_and_later[0], &built, nullptr), kStatusOk);
      // Another file of the same size and layout whose data words differ from the first record on.
      Bytes other = bytes;
      for (std::size_t i = 1024; i < other.size(); ++i) other[i] ^= 0x5A;
      change.apply(tree, path, other);
      ASSERT_EQ(query_direct_state(&f.context, built_and_later[0], &again, nullptr), kStatusOk);
      EXPECT_TRUE(again.from_cache);
      EXPECT_EQ(again.state.position.x, built.state.position.x);
      EphemerisDiagnostic d;
      const StatusCode s = query_direct_state(&f.context, built_and_later[1], &later, &d);
      // The kernel's descriptor is still open, but a rename over its path took the file's last link, which moved
      // its change time: it is no longer the version configured.
      EXPECT_EQ(s, kStatusBlockLoadFailed);
      EXPECT_EQ(d.status, kStatusBlockLoadFailed);
    }
  }
}

// A kernel of one type 2 segment of body 1000001 about the Sun: 511 records of 4 days from J2000, 128 coefficients
// per component (1.6 MB), so 64 blocks of 32 days. 511 records make 2 + 3n words for n = 65,748.
constexpr std::int32_t kKernelBody = 1000001;
constexpr int kKernelRecords = 511;
constexpr std::size_t kKernelRecordSize = 2 + 3 * 128;
test_support::DafSegment kernel_segment() {
  return test_support::linear_type2(kKernelBody, 10, 0.0, 4 * 86400.0, kKernelRecords, 1e8, 1.0, 128);
}
// The directory claims one record of the whole segment: it fits the segment and is 2 + 3n long, but n is beyond
// the 128 coefficients a record may have.
void one_record_of_the_whole_segment(test_support::DafSegment* s) {
  s->words[s->words.size() - 2] = static_cast<double>(s->words.size() - 4);
  s->words.back() = 1.0;
}
// Every record's radius 0: a sound directory, and no record can be evaluated.
void zero_radii(test_support::DafSegment* s) {
  for (int r = 0; r < kKernelRecords; ++r) s->words[r * kKernelRecordSize + 1] = 0.0;
}

// A kernel whose blocks cannot be evaluated, configured so or rewritten in place after configuration through a
// shared mapping (so that no identity check sees it): every block build fails at once, reading only what it
// checks, and no block stays in the cache holding memory, however many blocks are asked for.
TEST(ChangedDataFiles, KernelBlocksThatCannotBeEvaluatedFailAtOnceAndHoldNothing) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr int kBlocks = 60;
  struct Case {
    const char* name;
    bool rewritten_after_configuration;  // else written so from the start
    void (*change)(test_support::DafSegment*);
    StatusCode status;
    std::uint64_t read_per_block;  // at most; a build that read the whole segment would read 1.6 MB
  };
  const Case cases[] = {
      {"one record of the whole segment, rewritten in place", true, one_record_of_the_whole_segment,
       kStatusBlockLoadFailed, kKiB},
      {"one record of the whole segment from the start", false, one_record_of_the_whole_segment,
       kStatusBlockLoadFailed, kKiB},
      {"records of radius 0 from the start", false, zero_radii, kStatusBlockEvalFailed, 64 * kKiB},
  };
  // Every case's kernel is written first and left to settle, so that the runtime keeps it open.
  const Bytes good = test_support::build_daf({kernel_segment()});
  std::vector<Bytes> bads;
  std::vector<std::unique_ptr<fuzz_support::TempDataFile>> kernels;
  for (const Case& c : cases) {
    test_support::DafSegment changed = kernel_segment();
    c.change(&changed);
    bads.push_back(test_support::build_daf({changed}));
    ASSERT_EQ(bads.back().size(), good.size());
    const Bytes& first = c.rewritten_after_configuration ? good : bads.back();
    kernels.push_back(std::make_unique<fuzz_support::TempDataFile>(".bsp", first.data(), first.size()));
    ASSERT_TRUE(kernels.back()->ok());
    test_support::wait_until_settled(kernels.back()->path());
  }
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Bytes& bad = bads[k];
    const fuzz_support::TempDataFile& kernel = *kernels[k];
    ASSERT_TRUE(testing_support::configure_source_path_runtime(kernel.path()));
    StateResult r;
    if (c.rewritten_after_configuration) {
      ASSERT_EQ(runtime_query_state(request(kKernelBody, 10, tdb(2451545.0 + 8.0)), &r, nullptr), kStatusOk);
      ASSERT_TRUE(kernel.rewrite_keeping_identity(0, bad.data(), bad.size()));
    }
    RuntimeSummary before;
    ASSERT_TRUE(runtime_summary(&before));
    const std::uint64_t read_before = test_support::bytes_read_so_far();
    for (int b = 1; b <= kBlocks; ++b) {
      ASSERT_EQ(runtime_query_state(request(kKernelBody, 10, tdb(2451545.0 + 8.0 + 32.0 * b)), &r, nullptr), c.status)
          << "block " << b;
    }
    const std::uint64_t read = test_support::bytes_read_so_far() - read_before;
    EXPECT_LT(read, kBlocks * c.read_per_block);
    RuntimeSummary after;
    ASSERT_TRUE(runtime_summary(&after));
    EXPECT_EQ(after.cache_bytes, before.cache_bytes);
  }
  ASSERT_TRUE(testing_support::configure_builtin_runtime());
}

// A catalog validated once is read again by row at every build. Rewritten in place under the identity it was
// validated with (through a shared mapping, which moves neither of its times), its rows are bytes no validation saw: rows of the 1,000-object catalog claiming 20,000,000
// element sets each (1.6 GB a build), or random bytes (up to 343 GB). Every later build fails as unloadable at once,
// having read about the object's row and asked for no large block of memory; the block built before still answers.
TEST(ChangedDataFiles, CatalogRowsRewrittenUnderTheValidatedIdentityFailAtOnce) {
  constexpr std::uint32_t kObjects = 1000;
  constexpr std::uint64_t kKiB = 1024;
  const Bytes original = test_support::vkc1_catalog_bytes(kObjects);
  ASSERT_EQ(original.size(), 144'197u);
  Bytes huge_counts = original;
  for (std::uint32_t i = 0; i < kObjects; ++i) {
    const std::uint32_t count = 20'000'000;
    std::memcpy(huge_counts.data() + 196 + 64 * i + 36, &count, 4);
  }
  Bytes random = original;
  std::mt19937_64 bits(20240601);
  for (std::uint8_t& b : random) b = static_cast<std::uint8_t>(bits());
  const struct {
    const char* name;
    const Bytes* bytes;
  } rewrites[] = {{"rows claiming 20,000,000 element sets", &huge_counts}, {"random bytes", &random}};
  // Both catalogs are written first and left to settle, so that their validation is remembered.
  std::vector<std::unique_ptr<fuzz_support::TempDataFile>> catalogs;
  for (std::size_t k = 0; k < std::size(rewrites); ++k) {
    catalogs.push_back(std::make_unique<fuzz_support::TempDataFile>(".vkc1", original.data(), original.size()));
    ASSERT_TRUE(catalogs.back()->ok());
    test_support::wait_until_settled(catalogs.back()->path());
  }
  for (std::size_t k = 0; k < std::size(rewrites); ++k) {
    const auto& rewrite = rewrites[k];
    SCOPED_TRACE(rewrite.name);
    const fuzz_support::TempDataFile& catalog = *catalogs[k];
    const std::string& path = catalog.path();
    QueryFixture f;
    ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
    auto object = [](std::uint32_t i) { return request(1000000 + static_cast<std::int32_t>(i), 10, tdb(2452000.0)); };
    StateResult built;
    ASSERT_EQ(query_direct_state(&f.context, object(0), &built, nullptr), kStatusOk);
    FileIdentity validated, now;
    ASSERT_TRUE(stat_file_identity(path, &validated));
    ASSERT_TRUE(catalog.rewrite_keeping_identity(0, rewrite.bytes->data(), rewrite.bytes->size()));
    ASSERT_TRUE(stat_file_identity(path, &now));
    ASSERT_EQ(now, validated);

    std::size_t largest = 0;
    std::uint64_t most_read = 0;
    for (std::uint32_t i = 1; i < kObjects; ++i) {
      SCOPED_TRACE(i);
      const test_support::BoundAllocationSize bound(std::size_t{1} << 26);
      const std::uint64_t before = bytes_read_so_far();
      StateResult r;
      ASSERT_EQ(query_direct_state(&f.context, object(i), &r, nullptr), kStatusBlockLoadFailed);
      most_read = std::max(most_read, bytes_read_so_far() - before);
      largest = std::max(largest, bound.largest());
    }
    EXPECT_LT(most_read, 4 * kKiB);
    EXPECT_LT(largest, std::size_t{1} << 20);
    StateResult again;
    ASSERT_EQ(query_direct_state(&f.context, object(0), &again, nullptr), kStatusOk);
    EXPECT_TRUE(again.from_cache);
    EXPECT_EQ(again.state.position.x, built.state.position.x);
  }
}

// Data files of a data root rewritten in place at their size after its index was written, each as a file that
// answers for other bodies (test_support::replaced_files: a kernel, a catalog, an OPM2 product, a Kepler file). The
// rewrite keeps the file's size
// and modification time (cp -p, rsync -t, tar put the time back), whatever that time is; only its change time
// tells. Configured again, every answer is a fresh scan's: no answer is another body's state given as success, and
// no route of the old file is left to fail.
struct Answer {
  StatusCode status = 0;
  StateVector state;
};

std::vector<Answer> answers_of(QueryFixture* f, const std::vector<RouteRequest>& requests) {
  std::vector<Answer> out;
  for (const RouteRequest& q : requests) {
    StateResult r;
    Answer a;
    a.status = query_direct_state(&f->context, q, &r, nullptr);
    if (a.status == kStatusOk) a.state = r.state;
    out.push_back(a);
  }
  return out;
}

bool same_answer(const Answer& a, const Answer& b) {
  return a.status == b.status && (a.status != kStatusOk || (a.state.position.x == b.state.position.x &&
                                                            a.state.position.y == b.state.position.y &&
                                                            a.state.position.z == b.state.position.z &&
                                                            a.state.velocity.x == b.state.velocity.x));
}

std::vector<Answer> configured_answers(const std::string& root, const std::vector<RouteRequest>& requests) {
  QueryFixture f;
  EXPECT_TRUE(register_data_roots({root}, &f.registry));
  return answers_of(&f, requests);
}

TEST(ChangedDataFiles, RewritesKeepingSizeAndTimeAnswerAsAFreshScanAfterReconfiguration) {
  const struct {
    const char* name;
    std::time_t offset;  // of the files' modification time from now
  } timings[] = {
      {"modified a minute ahead", 60},
      {"modified an hour before", -3600},
  };
  for (const test_support::ReplacedFile& file : test_support::replaced_files()) {
    for (const auto& timing : timings) {
      SCOPED_TRACE(testing::Message() << file.name << ", " << timing.name);
      ASSERT_EQ(file.before.size(), file.after.size());
      TempTree tree;
      const std::string root = tree.mkdir("data");
      const std::string path = tree.write(std::string("data/") + file.relative, file.before);
      const struct timespec time = {std::time(nullptr) + timing.offset, 0};
      set_modification_time(path, time);
      test_support::wait_until_settled(root);
      const std::vector<Answer> original = configured_answers(root, file.requests);
      ASSERT_EQ(original.front().status, kStatusOk);
      ASSERT_TRUE(std::filesystem::exists(root + "/index.opc"));
      // The index stands for the file as written, whatever its modification time.
      std::vector<EphemerisRoute> indexed;
      EXPECT_TRUE(load_data_root_index(root + "/index.opc", root, &indexed));

      rewrite_in_place(path, file.after);
      set_modification_time(path, time);
      std::vector<Answer> fresh;
      {
        QueryFixture f;
        ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
        fresh = answers_of(&f, file.requests);
      }
      const std::vector<Answer> again = configured_answers(root, file.requests);
      const std::vector<Answer> next = configured_answers(root, file.requests);
      for (std::size_t k = 0; k < file.requests.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "request of " << file.requests[k].target << "/" << file.requests[k].center
                                        << ": status " << again[k].status << ", fresh scan's " << fresh[k].status);
        EXPECT_TRUE(same_answer(again[k], fresh[k]));
        EXPECT_TRUE(same_answer(next[k], fresh[k])) << "next configuration: status " << next[k].status;
      }
    }
  }
}

// An index that stands for its files (their status is the listing's) but claims for one of them the routes of
// another content: what an index written before a change no status could tell would give. A build that finds the file
// no longer answering its route (a product of another pair or no product at all, a kernel without the route's
// chain, a Kepler file that does not parse, a catalog of other bodies) fails as unloadable (-1003) and leaves the
// index unable to stand: on disk it is replaced by an empty file, so every process scans at its next configuration,
// and in this process no spelling of the root is trusted until a scan wrote a fresh index. A build that fails for
// another reason (a kernel whose records exceed what one build loads) leaves the index standing.
TEST(ChangedDataFiles, BuildsFindingAnIndexedFileNotAnsweringMakeTheIndexFail) {
  const Bytes junk_product(test_support::opm2_of_pair(401, 499).size(), 0x5A);
  const Bytes kepler = vke1_of_body("2000002", "0.5");
  Bytes junk_kepler = kepler;
  std::fill(junk_kepler.begin(), junk_kepler.begin() + 4, 'X');  // no "VKE1" line
  test_support::DafSegment over_bound = kernel_segment();
  one_record_of_the_whole_segment(&over_bound);
  const Bytes kernel_over_bound = test_support::build_daf({over_bound});
  const struct {
    const char* name;
    const char* relative;
    Bytes actual, claimed;
    RouteRequest query;
    bool answers;  // whether the file still answers the claimed route
  } cases[] = {
      {"product of another pair", "p.opm2", opm2_of_pair(301, 399), opm2_of_pair(401, 499),
       request(401, 499, tdb(2451550.5)), false},
      {"no product", "p.opm2", junk_product, opm2_of_pair(401, 499), request(401, 499, tdb(2451550.5)), false},
      {"kernel without the route's chain", "k.bsp", test_support::kernel_of_body(1000001),
       test_support::kernel_of_body(1000002), request(1000002, 10, tdb(2451545.0 + 100.25)), false},
      {"Kepler file that does not parse", "sub/a.vke1", junk_kepler, kepler, request(2000002, 10, tdb(2451500.5)),
       false},
      {"catalog of other bodies", "c.vkc1", test_support::catalog_of_bodies(2000001),
       test_support::catalog_of_bodies(2000002), request(2000011, 10, tdb(2452000.0)), false},
      {"kernel whose block exceeds the load bound", "k.bsp", kernel_over_bound, kernel_over_bound,
       request(kKernelBody, 10, tdb(2451545.0 + 8.0)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.actual.size(), c.claimed.size());
    TempTree tree;
    const std::string root = tree.mkdir("data");
    const std::string index = root + "/index.opc";
    const std::vector<EphemerisRoute> claimed = test_support::routes_of_content(tree, root, c.relative, c.claimed);
    const std::string path = tree.write(std::string("data/") + c.relative, c.actual);
    test_support::wait_until_settled(root);
    ASSERT_TRUE(write_data_root_index(index, root, claimed));
    const Bytes written = file_bytes(index);
    std::vector<EphemerisRoute> routes;
    ASSERT_TRUE(load_data_root_index(index, root, &routes));

    {
      QueryFixture f;
      ASSERT_TRUE(register_data_roots({root}, &f.registry));
      StateResult r;
      EphemerisDiagnostic d;
      EXPECT_EQ(query_direct_state(&f.context, c.query, &r, &d), kStatusBlockLoadFailed);
    }
    // Disowned, the index is replaced by an empty file, never written into.
    EXPECT_EQ(file_bytes(index), c.answers ? written : Bytes{});
    // Written again as it was (not by a scan), the index stands for no spelling of the root in this process.
    ASSERT_TRUE(write_data_root_index(index, root, claimed));
    tree.symlink(root, "linked");
    for (const std::string& spelling :
         {root, tree.path() + "//data", tree.path() + "/./data", tree.path("linked"), root + "/"}) {
      SCOPED_TRACE(spelling);
      EXPECT_EQ(load_data_root_index(spelling + "/index.opc", spelling, &routes), c.answers);
    }
    if (c.answers) continue;
    // A scan writes a fresh index when every file gave routes, and it stands; the root then answers as a fresh scan
    // of the file does.
    const bool complete = discover_routes(root, test_support::builtin_handlers(), true, &routes);
    discover_routes_with_index(root, index, test_support::builtin_handlers(), false, &routes);
    test_support::wait_until_settled(root);
    discover_routes_with_index(root, index, test_support::builtin_handlers(), false, &routes);
    EXPECT_EQ(load_data_root_index(tree.path("linked/index.opc"), tree.path("linked"), &routes), complete);
    StateResult r;
    QueryFixture reference;
    const StatusCode want =
        register_source_path(path.c_str(), false, &reference.registry)
            ? query_direct_state(&reference.context, c.query, &r, nullptr)
            : kStatusNoRoute;
    QueryFixture f;
    EXPECT_EQ(register_data_roots({root}, &f.registry) ? query_direct_state(&f.context, c.query, &r, nullptr)
                                                       : kStatusNoRoute,
              want);
  }
}

// The index that vouched is made to fail only while its path still names it: one renamed over it since, as a scan of
// another process writes it, is left as it is.
TEST(ChangedDataFiles, AnIndexWrittenSinceTheVouchingOneIsLeftStanding) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  const std::string index = root + "/index.opc";
  const std::vector<EphemerisRoute> claimed =
      test_support::routes_of_content(tree, root, "p.opm2", opm2_of_pair(401, 499));
  tree.write("data/p.opm2", opm2_of_pair(301, 399));
  test_support::wait_until_settled(root);
  ASSERT_TRUE(write_data_root_index(index, root, claimed));
  QueryFixture f;
  ASSERT_TRUE(register_data_roots({root}, &f.registry));
  ASSERT_TRUE(write_data_root_index(index, root, claimed));
  const Bytes since = file_bytes(index);
  StateResult r;
  EXPECT_EQ(query_direct_state(&f.context, request(401, 499, tdb(2451550.5)), &r, nullptr), kStatusBlockLoadFailed);
  EXPECT_EQ(file_bytes(index), since);
}

}  // namespace
}  // namespace velmor
