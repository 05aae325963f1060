#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// What this process has read so far: the "rchar" count of /proc/self/io, every byte that read(2), pread(2) and
// their kin handed back, whether or not it came from the disk. A mapping's page faults are not counted.
namespace velmor::test_support {

inline std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace velmor::test_support
