#pragma once
#include <string>

namespace velmor {

// ASCII 'A' to 'Z' lowered; every other byte unchanged (file names are byte strings, not text in a locale).
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

}  // namespace velmor
