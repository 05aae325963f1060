#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// What this process has read so far, from /proc/self/io: "rchar", every byte that read(2), pread(2) and their kin
// handed back, whether or not it came from the disk, and "syscr", the calls that read them. A mapping's page faults
// are not counted. And its peak resident memory.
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

// The peak resident size of this process so far, VmHWM of /proc/self/status, in bytes (getrusage's maximum would
// count the memory of the process that exec'd it too, which Linux carries across exec).
inline std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kilobytes = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kilobytes) return kilobytes * 1024;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace velmor::test_support
