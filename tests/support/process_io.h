#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// What this process has read so far, from /proc/self/io: "rchar", every byte that read(2), pread(2) and their kin
// handed back, whether or not it came from the disk, and "syscr", the calls that read them. A mapping's page faults
// are not counted.
namespace velmor::test_support {

inline std::uint64_t process_io_count(const std::string& name) {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

inline std::uint64_t bytes_read_so_far() { return process_io_count("rchar:"); }
inline std::uint64_t reads_so_far() { return process_io_count("syscr:"); }

}  // namespace velmor::test_support
