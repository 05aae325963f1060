/*
 * Gives each test its own scratch directory, named from the process id, the test suite and the
 * test, created empty at construction and deleted recursively when the object is destroyed. The
 * members place files, directories, symlinks and FIFOs beneath it and return their full paths.
 * write, write_text, copy and mkdir create any missing parent directories; symlink and fifo need
 * the parent to exist already. repo_data resolves a path under the source tree's tests directory,
 * and file_bytes reads a file back whole.
 */
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A directory tree under the system's temporary directory, removed with everything in it when the test ends, and
// the repository's data files to fill it with.
namespace velmor::test_support {

inline std::string repo_data(const std::string& relative) {
  return std::string(VELMOR_SOURCE_DIR) + "/tests/" + relative;
}

class TempTree {
 public:
  TempTree() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps concurrent test binaries from sharing a directory. The suite and test
    // names keep tests within one binary apart.
    root_ = std::filesystem::temp_directory_path() /
            ("velmor_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Clears anything left under the same name by an earlier process with the same pid, so each
    // test starts from an empty tree.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // Uses the error_code overload so the destructor does not throw when the directory is already
    // gone or cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // An empty relative path yields the root itself.
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }
  std::string write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    // Truncates so that rewriting a path with fewer bytes leaves no tail of the older content.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string write_text(const std::string& relative, const std::string& text) const {
    return write(relative, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  std::string copy(const std::string& from, const std::string& relative) const {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
    return p.string();
  }
  std::string mkdir(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return path(relative);
  }
  std::string symlink(const std::string& target, const std::string& relative) const {
    std::filesystem::create_symlink(target, root_ / relative);
    return path(relative);
  }
  std::string fifo(const std::string& relative) const {
    const std::string p = path(relative);
    // A failing mkfifo is recorded as a non-fatal test failure, and the path is returned either
    // way.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

 private:
  std::filesystem::path root_;
};

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration. A file that cannot be
  // opened yields an empty vector.
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velmor::test_support
