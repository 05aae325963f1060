#pragma once
// Readers of the Skyfield tables under tests/data/observe (written by tools/make_skyfield_observe_fixture.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "time/split_date.h"

namespace velmor::observe_fixtures {

inline std::vector<std::vector<std::string>> read_csv(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/observe/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, ',')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// Skyfield's apparent geocentric places: TT instant, RA and Dec of date, ecliptic longitude and latitude of date
// (radians), distance (AU), RA and Dec in the GCRS.
struct ApparentRow {
  std::int32_t body;
  SplitJulianDate tt;
  double ra, dec, longitude, latitude, distance, gcrs_ra, gcrs_dec;
};
// The table of 1900-2050, or `name` (skyfield_de421_excerpt_apparent.csv: instants inside the DE421 excerpt).
inline std::vector<ApparentRow> apparent_rows(const std::string& name = "skyfield_de421_apparent.csv") {
  std::vector<ApparentRow> out;
  for (const auto& f : read_csv(name)) {
    out.push_back({std::stoi(f[0]), {std::stoll(f[1]), std::stod(f[2])}, std::stod(f[3]), std::stod(f[4]),
                   std::stod(f[5]), std::stod(f[6]), std::stod(f[7]), std::stod(f[8]), std::stod(f[9])});
  }
  return out;
}

// Skyfield's seasons: 0 to 3 (the Sun's apparent longitude 0, 90, 180, 270 degrees) and the TT instant.
struct SeasonRow {
  int season;
  SplitJulianDate tt;
};
inline std::vector<SeasonRow> season_rows() {
  std::vector<SeasonRow> out;
  for (const auto& f : read_csv("skyfield_de421_seasons.csv")) {
    out.push_back({std::stoi(f[0]), {std::stoll(f[1]), std::stod(f[2])}});
  }
  return out;
}

}  // namespace velmor::observe_fixtures
