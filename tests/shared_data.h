#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// The few large test files that are not kept in the repository (real SPK kernels and a Horizons table) live in the
// directory named by the CMake cache option VELMOR_SHARED_DATA_DIR (empty by default). A test that needs one of
// them skips, naming the file and the option, when it is absent; CI sets the option, so CI skips none.
namespace velmor::test_support {

// The full path of `relative` inside the shared data directory, or "" when the option is unset or the file absent.
inline std::string shared_data_file(const std::string& relative) {
  const std::string dir = VELMOR_SHARED_DATA_DIR;
  if (dir.empty()) return "";
  const std::string path = dir + "/" + relative;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? path : "";
}

inline std::string missing_shared_reason(const std::string& relative) {
  const std::string dir = VELMOR_SHARED_DATA_DIR;
  return "needs " + relative + " from the shared data directory, " +
         (dir.empty() ? std::string("which is not set (configure with -DVELMOR_SHARED_DATA_DIR=DIR)")
                      : "which lacks it (VELMOR_SHARED_DATA_DIR=" + dir + ")");
}

}  // namespace velmor::test_support

// Declares `var` as the path of shared data file `relative`, or skips the current test with the reason.
#define VELMOR_SHARED_FILE_OR_SKIP(var, relative)                                          \
  const std::string var = ::velmor::test_support::shared_data_file(relative);             \
  if (var.empty()) GTEST_SKIP() << ::velmor::test_support::missing_shared_reason(relative)
