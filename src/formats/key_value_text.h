#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "time/file_bytes.h"

namespace velmor {

// Keys and values of a key/value text file, each trimmed; a repeated key keeps its last value.
using KeyValueMap = std::unordered_map<std::string, std::string>;

// Parses text of the form: comment lines (empty or starting with '#') anywhere, a first non-comment line that is
// exactly `magic`, then lines "key = value" split at the first '=' with non-empty key and value. Lines end with
// '\n'; trimming removes space, tab, '\n' and '\r'. Clears *out first; returns true exactly when the magic line was
// seen and no line was malformed. A malformed line ends parsing with false, *out keeping what was stored before it;
// an allocation failure empties *out and gives false.
bool parse_key_value_text(const char* text, std::size_t size, const char* magic, KeyValueMap* out);

// Reads the file at `path` whole and parses it as above; false also for an empty path or an unreadable or empty
// file. The identity of the version read goes to *identity when asked (written only when the file was read).
bool read_key_value_text(const std::string& path, const char* magic, KeyValueMap* out,
                         FileIdentity* identity = nullptr);

// Value conversions; each refuses an absent key or an empty value and requires the whole value to be consumed.
// lookup_double: C-locale strtod syntax (decimal, hexadecimal, inf, nan), independent of the process locale.
bool lookup_double(const KeyValueMap& map, const std::string& key, double* out);
// lookup_int: optional sign and decimal digits; a value outside the signed 32-bit range is refused.
bool lookup_int(const KeyValueMap& map, const std::string& key, std::int32_t* out);
// lookup_uint32: optional '+' and decimal digits; a minus sign or a value above 4294967295 is refused.
bool lookup_uint32(const KeyValueMap& map, const std::string& key, std::uint32_t* out);
bool lookup_string(const KeyValueMap& map, const std::string& key, std::string* out);

}  // namespace velmor
