/*
 * Checks the file readers: a view opened on a regular, non-empty file holds a copy of its bytes,
 * or of its gzip member inflated, with the identity the file had when read, and keeps them
 * whatever later happens to the file. Each test works in its own temporary directory, made by the
 * fixture and removed afterwards. Views are set up with init before open and released with
 * destroy, after which they report closed, no data and an unknown identity. Reads by descriptor,
 * whole-file reads, refused paths and moves of a mapped file are checked alongside.
 */
#include "formats/ephemeris_file_view.h"
#include "formats/mapped_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/file_changes.h"
#include "support/gzip_bytes.h"

namespace velmor {
namespace {

using test_support::gzip_of;
using test_support::move_modification_time_on;

using internal::EphemerisFileView;

class FileViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel and tests in one run from sharing
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor_view_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces any earlier file of the same name; the stream closes on return, so the bytes are on
  // disk before the path is used.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FileViewTest, PlainFilesAreReadWhole) {
  const std::vector<std::uint8_t> bytes = {'O', 'P', 'M', '2', 0, 1, 2, 255};
  // Two contents: eight bytes with a zero and a 255 among them, and a lone 0x1F, the first gzip
  // magic byte without the second, which must be read as plain bytes.
  for (const auto& contents : {bytes, std::vector<std::uint8_t>{0x1F}}) {
    SCOPED_TRACE(contents.size());
    const std::string path = write("plain.bin", contents);
    EphemerisFileView v;
    init_ephemeris_file_view(&v);
    ASSERT_TRUE(open_ephemeris_file_view(&v, path));
    EXPECT_TRUE(is_file_view_open(v));
    EXPECT_FALSE(v.inflated);
    FileIdentity now;
    ASSERT_TRUE(stat_file_identity(path, &now));
    // Nothing touched the file since the open, so the identity kept equals a fresh stat.
    EXPECT_EQ(v.identity, now);
    ASSERT_EQ(get_file_view_size(v), contents.size());
    EXPECT_EQ(std::vector<std::uint8_t>(get_file_view_data(v), get_file_view_data(v) + get_file_view_size(v)),
              contents);
    destroy_ephemeris_file_view(&v);
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_EQ(get_file_view_data(v), nullptr);
    EXPECT_FALSE(is_file_identity_known(v.identity));
  }
}

// A moved file keeps its bytes and identity and leaves the source closed.
TEST_F(FileViewTest, MovesHandTheBytesOver) {
  const std::string path = write("plain.bin", {1, 2, 3, 4, 5});
  MappedFile a;
  ASSERT_TRUE(open_mapped_file(&a, path));
  const FileIdentity identity = a.identity;
  MappedFile b(std::move(a));
  EXPECT_FALSE(is_mapped_file_open(a));
  EXPECT_FALSE(is_file_identity_known(a.identity));
  ASSERT_EQ(get_mapped_file_size(b), 5u);
  EXPECT_EQ(get_mapped_file_data(b)[4], 5);
  MappedFile c;
  ASSERT_TRUE(open_mapped_file(&c, write("other.bin", {9, 9})));
  // Move assignment onto a view already open on other.bin: c ends with b's bytes and identity.
  c = std::move(b);
  EXPECT_FALSE(is_mapped_file_open(b));
  ASSERT_EQ(get_mapped_file_size(c), 5u);
  EXPECT_EQ(get_mapped_file_data(c)[0], 1);
  EXPECT_EQ(c.identity, identity);
}

// The readers hold the bytes they read, not the file: a file cut to nothing or to half, grown, rewritten in place or
// replaced by a rename leaves an open view's bytes as they were read (a mapping would fault on the pages past a
// new end).
TEST_F(FileViewTest, TheBytesStayWhatWasReadWhenTheFileChanges) {
  // Three pages of 4096 bytes; the half cut leaves 6144 bytes, ending in the middle of the second
  // page.
  const std::vector<std::uint8_t> original(3 * 4096, 0x42);
  const std::function<void(const std::string&)> changes[] = {
      [](const std::string& p) { std::filesystem::resize_file(p, 0); },
      [](const std::string& p) { std::filesystem::resize_file(p, 3 * 4096 / 2); },
      [](const std::string& p) { std::filesystem::resize_file(p, 5 * 4096); },
      [](const std::string& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.write("rewritten", 9);
      },
      [this](const std::string& p) {
        // The rename puts a different file of 100 bytes under the same path.
        const std::string other = write("other.opm2", std::vector<std::uint8_t>(100, 0x17));
        ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
      },
  };
  int n = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(n++);
    const std::string path = write("cut.opm2", original);
    EphemerisFileView v;
    init_ephemeris_file_view(&v);
    ASSERT_TRUE(open_ephemeris_file_view(&v, path));
    change(path);
    ASSERT_EQ(get_file_view_size(v), original.size());
    EXPECT_EQ(std::vector<std::uint8_t>(get_file_view_data(v), get_file_view_data(v) + get_file_view_size(v)),
              original);
    FileIdentity now;
    ASSERT_TRUE(stat_file_identity(path, &now));
    // Each change alters the size, the modification time or the file itself, so the identity kept
    // at the open no longer matches.
    EXPECT_NE(v.identity, now);
    destroy_ephemeris_file_view(&v);
  }
}

// The identity is read again after the bytes: a file written, cut or replaced between its opening and the end of
// the read gives no bytes at all rather than bytes of two contents.
TEST_F(FileViewTest, AFileChangedWhileItIsReadIsRefused) {
  const std::string path = write("moving.bin", std::vector<std::uint8_t>(4096, 1));
  std::uint64_t size = 0;
  FileIdentity opened;
  const int fd = open_regular_file(path, &size, &opened);
  ASSERT_GE(fd, 0);
  // Seeded with one byte so that a refused read can be seen to leave the vector as it was.
  std::vector<std::uint8_t> out = {7};
  ASSERT_EQ(read_open_file(fd, opened, &out), kStatusOk);
  EXPECT_EQ(out.size(), 4096u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write("\2", 1);
  }
  // Moves the time on so the one-byte rewrite shows in the identity even within the clock's
  // resolution.
  move_modification_time_on(path);
  out = {7};
  EXPECT_EQ(read_open_file(fd, opened, &out), kStatusBlockLoadFailed);
  EXPECT_EQ(out, std::vector<std::uint8_t>{7});
  ::close(fd);
}

TEST_F(FileViewTest, RefusesWhatIsNotANonEmptyRegularFile) {
  const std::string fifo = (dir_ / "pipe.opm2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = write("empty.opm2", {});
  // An empty path, a missing file, a directory, a FIFO, a character device and an empty regular
  // file.
  const std::string cases[] = {"", (dir_ / "missing.opm2").string(), dir_.string(), fifo, "/dev/zero", empty};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    // A FIFO without a writer would block an ordinary open; this must return at once.
    MappedFile m;
    init_mapped_file(&m);
    EXPECT_FALSE(open_mapped_file(&m, path));
    EXPECT_FALSE(is_mapped_file_open(m));
    EphemerisFileView v;
    init_ephemeris_file_view(&v);
    EXPECT_FALSE(open_ephemeris_file_view(&v, path));
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_EQ(get_file_view_size(v), 0u);
    std::vector<std::uint8_t> out = {7};
    // Only the empty regular file reads whole, giving no bytes; every other path fails.
    EXPECT_EQ(read_whole_file(path, &out), path == empty);
    // The empty path's output is not checked.
    if (!path.empty()) {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(FileViewTest, ReadWholeFile) {
  const std::string path = write("elements.vke1", {'V', 'K', 'E', '1', '\n'});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_whole_file(path, &out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'V', 'K', 'E', '1', '\n'}));
  // A null output vector is refused.
  EXPECT_FALSE(read_whole_file(path, nullptr));
}

TEST_F(FileViewTest, GzipMagicWithoutAMemberFails) {
  // The two gzip magic bytes and nothing after them.
  const std::string path = write("short.opm2", {0x1F, 0x8B});
  EphemerisFileView v;
  init_ephemeris_file_view(&v);
  EXPECT_FALSE(open_ephemeris_file_view(&v, path));
  EXPECT_FALSE(is_file_view_open(v));
  EXPECT_FALSE(is_mapped_file_open(v.file));
}

TEST_F(FileViewTest, GzipMembersAreInflatedAndTheFileReleased) {
  std::vector<std::uint8_t> plain(10000);
  // i * 7 / 3 cut to a byte gives a varied pattern that still compresses.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 / 3);
  const std::string path = write("product.opm2", gzip_of(plain));
  EphemerisFileView v;
  init_ephemeris_file_view(&v);
  ASSERT_TRUE(open_ephemeris_file_view(&v, path));
  EXPECT_TRUE(v.inflated);
  EXPECT_FALSE(is_mapped_file_open(v.file));
  FileIdentity file;
  ASSERT_TRUE(stat_file_identity(path, &file));
  EXPECT_EQ(v.identity, file);  // of the compressed file, kept after its bytes were freed
  ASSERT_EQ(get_file_view_size(v), plain.size());
  EXPECT_EQ(std::vector<std::uint8_t>(get_file_view_data(v), get_file_view_data(v) + get_file_view_size(v)), plain);

  // A member that decodes to nothing, and one with a damaged CRC, fail the view and leave it closed.
  std::vector<std::uint8_t> bad_crc = gzip_of(plain);
  // A gzip member ends with its CRC-32 and then its length, four bytes each, so this flips the low
  // bit of the CRC's first byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  for (const auto& bytes : {gzip_of({}), bad_crc}) {
    // Reopens the view that already holds the good product; a failed open must leave it closed
    // with its inflated buffer emptied.
    ASSERT_FALSE(open_ephemeris_file_view(&v, write("bad.opm2", bytes)));
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_FALSE(v.inflated);
    EXPECT_TRUE(v.inflated_buffer.empty());
    EXPECT_FALSE(is_mapped_file_open(v.file));
  }
  destroy_ephemeris_file_view(&v);
}

}  // namespace
}  // namespace velmor
