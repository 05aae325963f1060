#pragma once
#include <string>
#include <string_view>

namespace velmor {

// ASCII 'A' to 'Z' lowered; every other byte unchanged (file names are byte strings, not text in a locale).
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// `text` with its ASCII letters lowered equals `lowered`, compared without a lowered copy.
inline bool equals_lowered(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace velmor
