#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The committed seed corpus of a fuzz target, for the tests that replay it through the target's exercise.
namespace velmor::test_support {

struct CorpusFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Every file of tests/fuzz_corpus/<target>/, in name order.
inline std::vector<CorpusFile> fuzz_corpus(const std::string& target) {
  std::vector<CorpusFile> files;
  const std::filesystem::path dir = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/fuzz_corpus" / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    CorpusFile f{entry.path().filename().string(), {}};
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace velmor::test_support
