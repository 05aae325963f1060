#pragma once
#include <cstdint>

#include "time/status.h"

namespace velmor {

// One day of Earth-orientation parameters from an IERS finals2000A line (Bulletin A values).
struct EopRow {
  double jd_utc;         // Julian date (UTC) of 0h, MJD + 2400000.5; the sort key
  double ut1_minus_utc;  // seconds
  double xp;             // polar motion x, radians
  double yp;             // polar motion y, radians
  double s_prime;        // TIO locator s', radians: -47 microarcseconds per Julian century from J2000
  double lod;            // length-of-day excess, seconds
  double dx;             // celestial pole offset dX (Bulletin A), radians; 0 when the line has none
  double dy;             // celestial pole offset dY (Bulletin A), radians; 0 when the line has none
};

// Rows in strictly ascending jd_utc, in one heap block owned by the table (release with free_eop_table).
struct EopTable {
  EopRow* rows = nullptr;
  std::uint64_t count = 0;
};

// Parses line[offset, offset + width) as a decimal number: leading blanks allowed, only spaces after the number.
// Locale-independent; refuses nan, inf, hexadecimal forms and values out of the double range. False when out is null,
// offset < 0, width not in 1..31, the field runs past line_length, or it is not such a number.
bool parse_fixed_double(const char* line, std::int32_t line_length, std::int32_t offset, std::int32_t width,
                        double* out);
// One finals2000A line (without its line ends) into a row. False for a line shorter than 86 characters, a null
// output, or any of MJD, polar motion x and y, UT1-UTC and length of day missing; the pole offsets are optional.
bool parse_eop_line(const char* line, std::int32_t length, EopRow* out);
// Every line of a text (LF, CR or CR LF ends) that gives a row, up to `capacity` rows, sorted by jd_utc with
// repeated dates dropped. True with the count of rows kept; false, count untouched, for null or empty arguments or
// when no line gives a row.
bool parse_eop_text(const char* text, std::int32_t length, EopRow* rows, std::uint64_t capacity,
                    std::uint64_t* count);

// Loads a finals2000A file: 0 and the table filled; -1 for a null path or output; the codes of read_file_bytes;
// -2002 when no line gives a row; -2 when memory runs out; -3 on any other exception. On failure the table is left
// untouched and nothing stays allocated. A table the output held before is overwritten, not freed.
StatusCode load_eop_file(const char* path, EopTable* out);
// Loads the finals2000A copy built into the library (label "builtin:eop"): 0 and the table filled; -1 for a null
// output; -1003 when the built-in member does not inflate; -2002 when its text is empty or gives no row; -2 and -3
// as for load_eop_file.
StatusCode load_builtin_eop(EopTable* out);
// Frees the rows (when present) and resets the table to empty; a null table is ignored.
void free_eop_table(EopTable* table);

}  // namespace velmor
