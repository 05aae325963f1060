#include "time/pooled_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/temp_tree.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

using test_support::move_modification_time_on;
using test_support::RefreshedFileLimit;
using test_support::ScopedFileLimit;
using test_support::ScopedFullDescriptorTable;
using test_support::TempTree;

struct OpenFiles {
  std::vector<PooledFile*> files;
  ~OpenFiles() {
    for (PooledFile* f : files) close_pooled_file(f);
  }
};

std::string numbered(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

// File i holds the bytes i, i + 1, ... (mod 256), so a read shows which file answered.
std::vector<std::uint8_t> contents_of(int i) {
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i + k);
  return bytes;
}

TEST(PooledFile, HoldsAtMostItsLimitOfDescriptorsAndReopensOnDemand) {
  const RefreshedFileLimit limit(64);
  ASSERT_EQ(pooled_descriptor_limit(), 16u);
  TempTree tree;
  OpenFiles open;
  const std::size_t before = pooled_descriptor_count();
  for (int i = 0; i < 40; ++i) {
    FileIdentity identity;
    PooledFile* f = open_pooled_file(tree.write(numbered("f", i), contents_of(i)), &identity);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(identity.size, 64u);
    open.files.push_back(f);
    EXPECT_LE(pooled_descriptor_count(), std::max<std::size_t>(before, 16));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      std::uint8_t byte = 0;
      ASSERT_TRUE(read_pooled_file(open.files[i], 10, &byte, 1));
      EXPECT_EQ(byte, static_cast<std::uint8_t>(i + 10));
    }
  }
  EXPECT_EQ(pooled_descriptor_count(), 16u);
  std::uint8_t byte = 0;
  EXPECT_FALSE(read_pooled_file(open.files[0], 64, &byte, 1));  // past the end
  EXPECT_FALSE(read_pooled_file(open.files[0], 0, nullptr, 1));
  EXPECT_FALSE(read_pooled_file(nullptr, 0, &byte, 1));
  for (PooledFile* f : open.files) close_pooled_file(f);
  open.files.clear();
  EXPECT_EQ(pooled_descriptor_count(), 0u);
}

// The limit is read when the pool is refreshed, not for each descriptor it enters: opens under a lowered limit keep
// to the one last read, and the refresh closes the idle descriptors above the new one.
TEST(PooledFile, FollowsALoweredLimitFromItsNextRefresh) {
  const RefreshedFileLimit first(256);
  ASSERT_EQ(pooled_descriptor_limit(), 64u);
  TempTree tree;
  OpenFiles open;
  const ScopedFileLimit lowered(64);
  for (int i = 0; i < 24; ++i) {
    open.files.push_back(open_pooled_file(tree.write(numbered("f", i), contents_of(i)), nullptr));
    ASSERT_NE(open.files.back(), nullptr);
  }
  EXPECT_EQ(pooled_descriptor_limit(), 64u);
  EXPECT_EQ(pooled_descriptor_count(), 24u);
  refresh_pooled_descriptor_limit();
  EXPECT_EQ(pooled_descriptor_limit(), 16u);
  EXPECT_EQ(pooled_descriptor_count(), 16u);
}

// With every other descriptor of the process taken, an open (a reopen, or a file's first) gives up the pool's least
// recently used idle descriptor instead of failing, and reads the limit again: lowered since the last refresh, it
// then shrinks the pool. Only with no pooled descriptor left to give up does an open fail. While the table is full
// the test only records what it sees: the sanitizers' first check of a type, and with it a gtest trace, needs
// descriptors of its own.
TEST(PooledFile, OpensWithTheDescriptorTableFullGiveUpIdlePooledDescriptors) {
  const RefreshedFileLimit first(64);  // sixteen descriptors
  TempTree tree;
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(tree.write(numbered("f", i), contents_of(i)));
  OpenFiles open;
  for (int i = 0; i < 20; ++i) {
    open.files.push_back(open_pooled_file(paths[i], nullptr));
    ASSERT_NE(open.files.back(), nullptr);
  }
  std::vector<std::size_t> failed;  // files not read, or read wrong, with the table full
  const auto read_all = [&] {
    for (std::size_t i = 0; i < open.files.size(); ++i) {
      std::uint8_t byte = 0;
      if (!read_pooled_file(open.files[i], 3, &byte, 1) || byte != static_cast<std::uint8_t>(i + 3)) {
        failed.push_back(i);
      }
    }
  };
  std::size_t held = 0, lowered_limit = 0, lowered_held = 0;
  {
    const ScopedFullDescriptorTable full;
    read_all();  // files 0 to 3 reopened
    for (int i = 20; i < 24; ++i) open.files.push_back(open_pooled_file(paths[i], nullptr));  // null fails a read
    read_all();
    held = pooled_descriptor_count();
    const ScopedFileLimit lowered(32);  // eight descriptors, once read
    std::uint8_t byte = 0;
    if (!read_pooled_file(open.files[0], 0, &byte, 1)) failed.push_back(0);
    lowered_limit = pooled_descriptor_limit();
    lowered_held = pooled_descriptor_count();
  }
  EXPECT_EQ(failed, std::vector<std::size_t>{});
  EXPECT_EQ(held, 16u);
  EXPECT_EQ(lowered_limit, 8u);
  EXPECT_EQ(lowered_held, 8u);
  for (PooledFile* f : open.files) close_pooled_file(f);
  open.files.clear();
  ASSERT_EQ(pooled_descriptor_count(), 0u);
  PooledFile* none = nullptr;
  {
    const ScopedFullDescriptorTable full;
    none = open_pooled_file(paths[0], nullptr);
  }
  EXPECT_EQ(none, nullptr);
  close_pooled_file(none);
}

// A file whose descriptor the pool closed is reopened at its path only if the path still names the file first
// opened; a file changed under an open descriptor fails its verification, which a reader runs after its last read.
// The untouched file still reads.
TEST(PooledFile, AFileThatIsNoLongerTheOneOpenedFailsItsReads) {
  const RefreshedFileLimit limit(64);
  TempTree tree;
  struct Change {
    const char* name;
    bool evict_first;  // let the pool close the descriptor before the change
    void (*apply)(const TempTree&, const std::string&);
  };
  const auto rename_over = +[](const TempTree& t, const std::string& p) {
    const std::string other = t.write("incoming", contents_of(99));
    ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
  };
  const auto truncate = +[](const TempTree&, const std::string& p) { std::filesystem::resize_file(p, 32); };
  const auto rewrite = +[](const TempTree&, const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputc(0xEE, f), 0xEE);
    ASSERT_EQ(std::fclose(f), 0);
    move_modification_time_on(p);
  };
  const Change changes[] = {
      {"renamed over, descriptor closed", true, rename_over},
      {"truncated, descriptor closed", true, truncate},
      {"truncated, descriptor open", false, truncate},
      {"rewritten in place, descriptor closed", true, rewrite},
      {"rewritten in place, descriptor open", false, rewrite},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.write("target", contents_of(1));
    OpenFiles open;
    PooledFile* target = open_pooled_file(path, nullptr);
    ASSERT_NE(target, nullptr);
    open.files.push_back(target);
    if (c.evict_first) {
      for (int i = 0; i < 16; ++i) {
        open.files.push_back(open_pooled_file(tree.write(numbered("other", i), contents_of(i)), nullptr));
        ASSERT_NE(open.files.back(), nullptr);
      }
    }
    c.apply(tree, path);
    std::uint8_t bytes[4] = {};
    if (c.evict_first) {
      EXPECT_FALSE(read_pooled_file(target, 0, bytes, 4));
    }
    EXPECT_FALSE(verify_pooled_file(target));
    if (c.evict_first) {
      ASSERT_TRUE(read_pooled_file(open.files[1], 0, bytes, 4));
      EXPECT_EQ(bytes[3], 3);
    }
  }
}

// While the pool keeps a file's descriptor, a file renamed over its path is not what it reads; but the rename took
// the opened file's last link, which moved its change time, so it no longer verifies as the version opened.
TEST(PooledFile, AnOpenDescriptorKeepsReadingTheFileItOpened) {
  TempTree tree;
  const std::string path = tree.write("kept", contents_of(5));
  PooledFile* f = open_pooled_file(path, nullptr);
  ASSERT_NE(f, nullptr);
  const std::string other = tree.write("incoming", contents_of(77));
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  std::uint8_t byte = 0;
  EXPECT_TRUE(read_pooled_file(f, 0, &byte, 1));
  EXPECT_EQ(byte, 5);
  EXPECT_FALSE(verify_pooled_file(f));
  close_pooled_file(f);
  EXPECT_FALSE(verify_pooled_file(nullptr));
  EXPECT_EQ(open_pooled_file(tree.path("missing"), nullptr), nullptr);
  EXPECT_EQ(open_pooled_file(tree.path(), nullptr), nullptr);  // a directory
}

// Many threads reading more files than the pool holds: descriptors are closed and reopened under running reads,
// never one that a read is using, and every read gets its own file's bytes.
TEST(PooledFile, ConcurrentReadsOfMoreFilesThanThePoolHolds) {
  const RefreshedFileLimit limit(32);  // eight descriptors
  TempTree tree;
  OpenFiles open;
  for (int i = 0; i < 24; ++i) {
    open.files.push_back(open_pooled_file(tree.write(numbered("f", i), contents_of(i)), nullptr));
    ASSERT_NE(open.files.back(), nullptr);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 400; ++k) {
        const int i = (k * 7 + t * 5) % 24;
        std::uint8_t bytes[8];
        if (!read_pooled_file(open.files[i], 8, bytes, 8) || bytes[0] != static_cast<std::uint8_t>(i + 8) ||
            bytes[7] != static_cast<std::uint8_t>(i + 15)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pooled_descriptor_count(), 8u);
}

}  // namespace
}  // namespace velmor
