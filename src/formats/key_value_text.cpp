/*
 * Parses magic-tagged key/value text into a KeyValueMap and converts its values to numbers or
 * strings. parse_key_value_text walks the text line by line and requires the magic line before any
 * pair; read_key_value_text feeds it a whole file. Every lookup goes through find_value, which
 * treats an empty value as absent. Doubles are parsed with strtod_l under a cached C locale, and
 * integers with from_chars behind a sign filter. Allocation failures become false rather than
 * exceptions.
 */
#include "formats/key_value_text.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace velmor {
namespace {

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_trim_char(s[begin])) ++begin;
  while (end > begin && is_trim_char(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

const std::string* find_value(const KeyValueMap& map, const std::string& key) {
  const auto it = map.find(key);
  // The parser never stores an empty value, but a map filled elsewhere could hold one, so it is
  // refused like an absent key.
  if (it == map.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// The "C" locale, created once: strtod_l then ignores whatever locale the embedding process has set.
locale_t c_locale() {
  // A failed newlocale leaves a null locale that stays cached, and lookup_double then refuses
  // every value.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Decimal digits after an optional sign; from_chars itself takes no '+'.
template <typename Int>
bool parse_decimal(const std::string& text, bool allow_minus, Int* out) {
  std::string_view digits(text);
  // A leading '+' is stripped even for unsigned targets, and '+-5' is refused, so from_chars never
  // sees a '+'. Leading white space fails because from_chars skips none.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  } else if (!allow_minus && !digits.empty() && digits.front() == '-') {
    return false;
  }
  if (digits.empty()) return false;
  Int value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // from_chars reports an out-of-range value as an error, so 2147483648 fails for int32 and
  // 4294967296 for uint32. Trailing text such as "12x" fails the end check.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return false;
  *out = value;
  return true;
}

}  // namespace

bool parse_key_value_text(const char* text, std::size_t size, const char* magic, KeyValueMap* out) {
  if (out == nullptr || magic == nullptr || (text == nullptr && size != 0)) return false;
  out->clear();
  try {
    const std::string_view all(text, size);
    bool magic_seen = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
      // A last line without '\n' runs to the end of the text; pos then moves past the size and
      // ends the loop.
      std::size_t next = all.find('\n', pos);
      if (next == std::string_view::npos) next = all.size();
      const std::string_view line = trim(all.substr(pos, next - pos));
      pos = next + 1;
      // A comment is recognized only at the start of a trimmed line, so a '#' after a value stays
      // part of that value.
      if (line.empty() || line.front() == '#') continue;
      if (!magic_seen) {
        // The first content line must equal magic exactly after trimming; anything else fails the
        // whole parse.
        if (line != magic) return false;
        magic_seen = true;
        continue;
      }
      // The split is at the first '=', so values may contain '='. For example, "a = b=c" stores
      // key "a" with value "b=c".
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = trim(line.substr(0, eq));
      const std::string_view value = trim(line.substr(eq + 1));
      if (key.empty() || value.empty()) return false;
      (*out)[std::string(key)] = std::string(value);
    }
    // Text holding only comments or blank lines returns false with *out empty.
    return magic_seen;
  } catch (const std::bad_alloc&) {
    out->clear();
    return false;
  }
}

bool read_key_value_text(const std::string& path, const char* magic, KeyValueMap* out, FileIdentity* identity) {
  if (out == nullptr || path.empty()) return false;
  std::vector<std::uint8_t> bytes;
  if (read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), &bytes, identity) != kStatusOk ||
      bytes.empty()) {
    return false;
  }
  return parse_key_value_text(reinterpret_cast<const char*>(bytes.data()), bytes.size(), magic, out);
}

bool lookup_double(const KeyValueMap& map, const std::string& key, double* out) {
  const std::string* value = find_value(map, key);
  if (value == nullptr || out == nullptr) return false;
  // strtod skips leading white space of every kind; the stored value is trimmed of only four, so refuse the rest.
  const unsigned char first = static_cast<unsigned char>(value->front());
  if (first == '\v' || first == '\f') return false;
  const locale_t locale = c_locale();
  if (locale == static_cast<locale_t>(nullptr)) return false;
  char* end = nullptr;
  const double parsed = strtod_l(value->c_str(), &end, locale);
  // An embedded zero byte would end strtod early; requiring the full length refuses it.
  if (end != value->c_str() + value->size()) return false;
  *out = parsed;
  return true;
}

bool lookup_int(const KeyValueMap& map, const std::string& key, std::int32_t* out) {
  const std::string* value = find_value(map, key);
  if (value == nullptr || out == nullptr) return false;
  return parse_decimal(*value, true, out);
}

bool lookup_uint32(const KeyValueMap& map, const std::string& key, std::uint32_t* out) {
  const std::string* value = find_value(map, key);
  if (value == nullptr || out == nullptr) return false;
  return parse_decimal(*value, false, out);
}

bool lookup_string(const KeyValueMap& map, const std::string& key, std::string* out) {
  const std::string* value = find_value(map, key);
  if (value == nullptr || out == nullptr) return false;
  try {
    *out = *value;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace velmor
