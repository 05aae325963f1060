#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/daf_builder.h"
#include "runtime/route_query_support.h"
#include "runtime/route_request.h"
#include "runtime/temp_tree.h"
#include "support/opm2_writer.h"
#include "support/vkc1_writer.h"

// Data files of each kind that answer for given bodies, a file for other bodies having the same size: what the
// tests of files replaced under a configured root or its index write, and the list of those replacements.
namespace velmor::test_support {

// The 10-object catalog of bodies first..first + 9 about 10, each object's orbit set by its body.
inline std::vector<std::uint8_t> catalog_of_bodies(std::int32_t first) {
  std::vector<std::uint8_t> bytes = vkc1_catalog_bytes(10);
  for (std::int32_t i = 0; i < 10; ++i) {
    const std::int32_t body = first + i;
    const double semi_major_axis = 1.0 + 0.1 * (body - 2000000);
    std::memcpy(bytes.data() + 196 + 64 * i, &body, 4);
    std::memcpy(bytes.data() + 196 + 64 * 10 + 80 * i + 32, &semi_major_axis, 8);
  }
  return bytes;
}

// An OPM2 product of the pair, 16 one-day segments from J2000.
inline std::vector<std::uint8_t> opm2_of_pair(std::int32_t target, std::int32_t center) {
  Opm2Spec spec;
  spec.target = target;
  spec.center = center;
  return opm2_product_bytes(spec);
}

// The Kepler file of the corpus with another body and mean anomaly, at its size when both keep their lengths.
inline std::vector<std::uint8_t> vke1_of_body(const char* body, const char* mean_anomaly) {
  const std::vector<std::uint8_t> corpus = file_bytes(repo_data("fuzz_corpus/vke1/valid_minimal.vke1"));
  std::string text(corpus.begin(), corpus.end());
  auto replace = [&text](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("target_id = 2000001", std::string("target_id = ") + body);
  replace("mean_anomaly_at_epoch_rad = 0.0", std::string("mean_anomaly_at_epoch_rad = ") + mean_anomaly);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A kernel of one type 2 segment of the body about the Sun: 64 records of 8 days from J2000, positions growing
// with time at a rate set by the body.
inline std::vector<std::uint8_t> kernel_of_body(std::int32_t body) {
  return build_daf({linear_type2(body, 10, 0.0, 8 * 86400.0, 64, 1e8, 1.0 + 0.001 * (body % 1000))});
}

// A data file of a root, the file of the same size that replaces it, answering for other bodies, and requests for the
// bodies of both.
struct ReplacedFile {
  const char* name;
  const char* relative;
  std::vector<std::uint8_t> before, after;
  std::vector<RouteRequest> requests;
};

// A kernel of body 1000001 replaced by one of 1000002; a catalog of bodies 2000001..2000010 about 10 by one of
// 2000002..2000011; an OPM2 product of the pair 301/399 by one of 401/499; a
// Kepler file of body 2000001 by one of 2000002.
inline std::vector<ReplacedFile> replaced_files() {
  using testing_support::request;
  using testing_support::tdb;
  std::vector<RouteRequest> bodies;
  for (std::int32_t body = 2000001; body <= 2000011; ++body) bodies.push_back(request(body, 10, tdb(2452000.0)));
  return {
      {"kernel", "kernel.bsp", kernel_of_body(1000001), kernel_of_body(1000002),
       {request(1000001, 10, tdb(2451545.0 + 100.25)), request(1000002, 10, tdb(2451545.0 + 100.25))}},
      {"catalog", "catalog.vkc1", catalog_of_bodies(2000001), catalog_of_bodies(2000002), bodies},
      {"OPM2 product", "product.opm2", opm2_of_pair(301, 399), opm2_of_pair(401, 499),
       {request(301, 399, tdb(2451550.5)), request(401, 499, tdb(2451550.5))}},
      {"Kepler file", "sub/a.vke1", vke1_of_body("2000001", "0.0"), vke1_of_body("2000002", "0.5"),
       {request(2000001, 10, tdb(2451500.5)), request(2000002, 10, tdb(2451500.5))}},
  };
}

}  // namespace velmor::test_support
