/*
 * Checks the Earth orientation table code at three levels: one fixed-column Bulletin A line
 * converted to radians and seconds, a whole text parsed into a sorted row array, and a table
 * loaded from a file or from the embedded gzip copy. Line tests change single fields of one real
 * line in place, so each case probes exactly one column rule. Text and file tests check the
 * returned count and sort order, and that failing calls leave their outputs untouched. The
 * built-in test counts the expected days by scanning the decompressed text itself.
 */
#include "time/eop_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "time/builtin_eop.h"
#include "time/file_bytes.h"
#include "time/gzip_member.h"

namespace velmor {
namespace {

// One arcsecond in radians; pole offsets are given in milliarcseconds, so their expected values
// also carry a factor of 1e-3.
constexpr double kArcsec = 4.84813681109536e-6;

// Built from the source directory macro, so fixtures are found whatever the test's working
// directory.
std::string fixture_path(const char* name) { return std::string(VELMOR_SOURCE_DIR) + "/tests/time/fixtures/" + name; }

std::string read_text(const std::string& path) {
  // Binary mode keeps any CR bytes; a missing file yields an empty string, which the caller
  // asserts against.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first line of the excerpt file: 2026-05-02, a final Bulletin A row with pole offsets.
const std::string kLine =
    "26 5 2 61162.00 I  0.156818 0.000026  0.417230 0.000027  I 0.0324955 0.0000064  0.3361 0.0059  I     0.403"
    "    0.043    -0.097    0.028  0.156859  0.417250  0.0325068     0.460    -0.060  ";

bool parse(const std::string& line, EopRow* row) {
  // Passes the exact string length, so the parser never reads past the line's own bytes.
  return parse_eop_line(line.data(), static_cast<std::int32_t>(line.size()), row);
}

TEST(EopLine, ReadsBulletinAColumnsInSiUnits) {
  EopRow row{};
  ASSERT_TRUE(parse(kLine, &row));
  EXPECT_EQ(row.jd_utc, 2461162.5);
  EXPECT_DOUBLE_EQ(row.xp, 0.156818 * kArcsec);
  EXPECT_DOUBLE_EQ(row.yp, 0.417230 * kArcsec);
  EXPECT_DOUBLE_EQ(row.ut1_minus_utc, 0.0324955);
  EXPECT_DOUBLE_EQ(row.lod, 0.3361e-3);
  EXPECT_DOUBLE_EQ(row.dx, 0.403e-3 * kArcsec);
  EXPECT_DOUBLE_EQ(row.dy, -0.097e-3 * kArcsec);
  // s' grows at -47 microarcseconds per Julian century from J2000; here (2461162.5 - 2451545.0) /
  // 36525 is about 0.2633 centuries, about -1.24e-5 arcsec.
  EXPECT_DOUBLE_EQ(row.s_prime, (2461162.5 - 2451545.0) / 36525.0 * -47e-6 * kArcsec);
}

TEST(EopLine, AcceptsAndRefusesFields) {
  struct Case { const char* label; std::string line; bool row; };
  // Replaces characters in place, so the line keeps its length and the other columns stay aligned.
  auto with = [](std::size_t offset, const std::string& field) {
    std::string s = kLine;
    s.replace(offset, field.size(), field);
    return s;
  };
  // 86 characters, through the length-of-day field at offset 79, is the shortest accepted line; a
  // bad pole offset still yields a row, but a blank length of day (a prediction) does not.
  const Case cases[] = {
      {"85 characters", kLine.substr(0, 85), false},
      {"86 characters, no pole offsets", kLine.substr(0, 86), true},
      {"letter after MJD", with(7, "61162.0x"), false},
      {"tab after MJD", with(7, "61162.0\t"), false},
      {"MJD with leading blanks", with(7, "   61162"), true},
      {"blank length of day (prediction)", with(79, "       "), false},
      {"blank polar motion x", with(18, "         "), false},
      {"nan in UT1-UTC", with(58, "       nan"), false},
      {"inf in polar motion y", with(37, "      inf"), false},
      {"hexadecimal MJD", with(7, "0xEEEA  "), false},
      {"hex float UT1-UTC", with(58, "    0x1p-4"), false},
      {"out of double range", with(58, "   1e+9999"), false},
      {"comma decimal", with(58, " 0,0324955"), false},
      {"explicit plus sign", with(58, "+0.0324955"), true},
      {"bad pole offset dX", with(97, "    x.403"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EopRow row{};
    EXPECT_EQ(parse(c.line, &row), c.row);
  }
  EopRow row{};
  ASSERT_TRUE(parse(kLine.substr(0, 86), &row));
  // Missing pole offsets read as zero rather than failing the row.
  EXPECT_EQ(row.dx, 0.0);
  EXPECT_EQ(row.dy, 0.0);
  ASSERT_TRUE(parse(with(97, "    x.403"), &row));
  // Only the unreadable dX is zeroed; dY from the same line is still read.
  EXPECT_EQ(row.dx, 0.0);
  EXPECT_NE(row.dy, 0.0);
  EXPECT_FALSE(parse_eop_line(kLine.data(), 187, nullptr));
}

TEST(FixedDouble, ArgumentChecks) {
  const char* line = "  12.5  ";
  double v = 0;
  struct Case { std::int32_t offset, width; bool ok; };
  // The line is 8 characters; fields with a negative offset, zero width, or an end past the line
  // are refused, as is the all-blank field at offset 6.
  const Case cases[] = {{0, 8, true}, {2, 4, true}, {-1, 4, false}, {0, 0, false}, {0, 32, false},
                        {5, 4, false}, {8, 1, false}, {0, 9, false}, {6, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "," << c.width);
    EXPECT_EQ(parse_fixed_double(line, 8, c.offset, c.width, &v), c.ok);
  }
  EXPECT_FALSE(parse_fixed_double(line, 8, 0, 8, nullptr));
  ASSERT_TRUE(parse_fixed_double(line, 8, 0, 8, &v));
  EXPECT_EQ(v, 12.5);
}

TEST(EopText, ExcerptSortedAndDeduplicated) {
  // Six real finals2000A lines, out of order: two 1973 rows, two 2026 rows (one twice), one prediction without a
  // length of day.
  const std::string text = read_text(fixture_path("finals2000A_excerpt.txt"));
  ASSERT_FALSE(text.empty());
  std::string crlf;
  // Rebuilds the same text with CR LF endings; both forms must give identical rows.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string* t : {&text, static_cast<const std::string*>(&crlf)}) {
    SCOPED_TRACE(t == &text ? "LF" : "CR LF");
    std::vector<EopRow> rows(8);
    // Starts at 99 so the test sees that the count is really written.
    std::uint64_t count = 99;
    ASSERT_TRUE(parse_eop_text(t->data(), static_cast<std::int32_t>(t->size()), rows.data(), rows.size(), &count));
    ASSERT_EQ(count, 4u);
    // Six lines give four rows: the prediction is dropped and the repeated 2026 day is kept once.
    const double expected[] = {2441684.5, 2441685.5, 2461161.5, 2461162.5};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].jd_utc, expected[i]);
  }
  // Capacity drops the rows beyond it (in text order) before sorting.
  std::vector<EopRow> two(2);
  std::uint64_t count = 0;
  ASSERT_TRUE(parse_eop_text(text.data(), static_cast<std::int32_t>(text.size()), two.data(), 2, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(two[0].jd_utc, 2441684.5);
  EXPECT_EQ(two[1].jd_utc, 2461162.5);

  // Sentinel showing that a failed parse leaves the count unwritten.
  std::uint64_t untouched = 7;
  const std::string junk = "\n\nnot a finals line\r\n";
  EXPECT_FALSE(parse_eop_text(junk.data(), static_cast<std::int32_t>(junk.size()), two.data(), 2, &untouched));
  EXPECT_EQ(untouched, 7u);
  EXPECT_FALSE(parse_eop_text(nullptr, 10, two.data(), 2, &count));
  EXPECT_FALSE(parse_eop_text(text.data(), 0, two.data(), 2, &count));
  EXPECT_FALSE(parse_eop_text(text.data(), 10, nullptr, 2, &count));
  EXPECT_FALSE(parse_eop_text(text.data(), 10, two.data(), 0, &count));
  EXPECT_FALSE(parse_eop_text(text.data(), 10, two.data(), 2, nullptr));
}

TEST(EopFile, StatusCodes) {
  EopTable table;
  ASSERT_EQ(load_eop_file(fixture_path("finals2000A_excerpt.txt").c_str(), &table), kStatusOk);
  EXPECT_EQ(table.count, 4u);
  free_eop_table(&table);
  // Freeing resets the table to empty, and freeing a null table is accepted.
  EXPECT_EQ(table.rows, nullptr);
  EXPECT_EQ(table.count, 0u);
  free_eop_table(nullptr);

  const std::string dir = testing::TempDir();
  const std::string empty = dir + "/eop_empty.txt";
  const std::string junk = dir + "/eop_junk.txt";
  // Creates a zero-length file.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  {
    std::ofstream out(junk, std::ios::binary);
    out << std::string(1000, 'x') << "\n";
  }
  struct Case { const char* label; const char* path; StatusCode code; };
  const Case cases[] = {
      {"empty file", empty.c_str(), kStatusBadFileFormat},
      {"no row", junk.c_str(), kStatusBadFileFormat},
      {"missing file", "/nonexistent/finals2000A.all", kStatusFileNotFound},
      {"null path", nullptr, kStatusInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EopTable t;
    // Sentinel: every failing load must leave the count and the null rows pointer as they were.
    t.count = 42;
    EXPECT_EQ(load_eop_file(c.path, &t), c.code);
    EXPECT_EQ(t.count, 42u);
    EXPECT_EQ(t.rows, nullptr);
  }
  EXPECT_EQ(load_eop_file(empty.c_str(), nullptr), kStatusInvalidArgument);
  std::vector<std::uint8_t> bytes = {1};
  EXPECT_EQ(read_file_bytes(nullptr, &bytes), kStatusInvalidArgument);
  EXPECT_EQ(read_file_bytes(empty.c_str(), &bytes), kStatusBadFileFormat);
  // The failed read leaves the caller's vector unchanged.
  EXPECT_EQ(bytes, std::vector<std::uint8_t>{1});
  std::remove(empty.c_str());
  std::remove(junk.c_str());
}

TEST(EopBuiltin, LoadsEveryDayOfTheEmbeddedCopy) {
  // Expected figures come from the embedded text itself: every line with a length-of-day value is one day.
  std::vector<std::uint8_t> raw;
  ASSERT_TRUE(gunzip_buffer(builtin_eop_gzip_data(), builtin_eop_gzip_size(), &raw));
  const std::string text(raw.begin(), raw.end());
  std::uint64_t days = 0;
  std::string first_mjd, last_mjd;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // Applies the parser's own rule: lines shorter than 86 characters or with a blank length of
    // day are not days.
    if (line.size() < 86 || line.substr(79, 7).find_first_not_of(' ') == std::string::npos) continue;
    ++days;
    if (first_mjd.empty()) first_mjd = line.substr(7, 8);
    last_mjd = line.substr(7, 8);
  }
  ASSERT_GT(days, 19000u);

  EopTable table;
  ASSERT_EQ(load_builtin_eop(&table), kStatusOk);
  ASSERT_EQ(table.count, days);
  EXPECT_EQ(table.rows[0].jd_utc, std::stod(first_mjd) + 2400000.5);
  EXPECT_EQ(table.rows[table.count - 1].jd_utc, std::stod(last_mjd) + 2400000.5);
  // Consecutive rows exactly one day apart prove the loaded table has no gaps or duplicates.
  for (std::uint64_t i = 1; i < table.count; ++i) ASSERT_EQ(table.rows[i].jd_utc - table.rows[i - 1].jd_utc, 1.0);
  free_eop_table(&table);
  EXPECT_EQ(load_builtin_eop(nullptr), kStatusInvalidArgument);
}

}  // namespace
}  // namespace velmor
