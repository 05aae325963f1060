#include "formats/ephemeris_file_view.h"
#include "formats/mapped_file.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmor {
namespace {

using internal::EphemerisFileView;

class FileViewTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor_view_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FileViewTest, PlainFilesAreMappedWhole) {
  const std::vector<std::uint8_t> bytes = {'O', 'P', 'M', '2', 0, 1, 2, 255};
  for (const auto& contents : {bytes, std::vector<std::uint8_t>{0x1F}}) {
    SCOPED_TRACE(contents.size());
    const std::string path = write("plain.bin", contents);
    EphemerisFileView v;
    init_ephemeris_file_view(&v);
    ASSERT_TRUE(open_ephemeris_file_view(&v, path));
    EXPECT_TRUE(is_file_view_open(v));
    EXPECT_TRUE(is_file_view_mapped(v));
    EXPECT_TRUE(is_file_view_intact(v));
    ASSERT_EQ(get_file_view_size(v), contents.size());
    EXPECT_EQ(std::vector<std::uint8_t>(get_file_view_data(v), get_file_view_data(v) + get_file_view_size(v)),
              contents);
    destroy_ephemeris_file_view(&v);
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_EQ(get_file_view_data(v), nullptr);
  }
}

TEST_F(FileViewTest, BufferedReadMatchesTheMapping) {
  const std::string path = write("plain.bin", {1, 2, 3, 4, 5});
  MappedFile m;
  init_mapped_file(&m);
  ASSERT_TRUE(read_file_to_buffer(&m, path));
  EXPECT_FALSE(is_file_mapped(m));
  EXPECT_TRUE(is_mapped_file_open(m));
  EXPECT_TRUE(is_mapped_file_intact(m));
  ASSERT_EQ(get_mapped_file_size(m), 5u);
  EXPECT_EQ(get_mapped_file_data(m)[4], 5);
  ASSERT_TRUE(open_mapped_file(&m, path));  // reopening closes first
  EXPECT_TRUE(is_file_mapped(m));
  EXPECT_TRUE(m.buffer.empty());
  destroy_mapped_file(&m);
}

// A moved file keeps its bytes (mapped or buffered) and leaves the source closed; assigning over an open file and
// destroying one close its descriptor exactly once.
TEST_F(FileViewTest, MovesHandTheFileOverOnce) {
  const std::string path = write("plain.bin", {1, 2, 3, 4, 5});
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    MappedFile a;
    ASSERT_TRUE(buffered ? read_file_to_buffer(&a, path) : open_mapped_file(&a, path));
    const int fd = a.descriptor;
    MappedFile b(std::move(a));
    EXPECT_FALSE(is_mapped_file_open(a));
    EXPECT_EQ(a.descriptor, -1);
    ASSERT_EQ(get_mapped_file_size(b), 5u);
    EXPECT_EQ(get_mapped_file_data(b)[4], 5);
    MappedFile c;
    ASSERT_TRUE(open_mapped_file(&c, path));
    const int replaced = c.descriptor;
    c = std::move(b);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);  // c's own file was closed
    EXPECT_EQ(get_mapped_file_data(c)[0], 1);
    EXPECT_EQ(c.descriptor, fd);
    { MappedFile gone(std::move(c)); }
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    }
  }
}

TEST_F(FileViewTest, RefusesWhatIsNotANonEmptyRegularFile) {
  const std::string fifo = (dir_ / "pipe.opm2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = write("empty.opm2", {});
  const std::string cases[] = {"", (dir_ / "missing.opm2").string(), dir_.string(), fifo, "/dev/zero", empty};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    // A FIFO without a writer would block an ordinary open; this must return at once.
    MappedFile m;
    init_mapped_file(&m);
    EXPECT_FALSE(open_mapped_file(&m, path));
    EXPECT_FALSE(is_mapped_file_open(m));
    EXPECT_FALSE(read_file_to_buffer(&m, path));
    EphemerisFileView v;
    init_ephemeris_file_view(&v);
    EXPECT_FALSE(open_ephemeris_file_view(&v, path));
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_EQ(get_file_view_size(v), 0u);
    std::vector<std::uint8_t> out = {7};
    EXPECT_EQ(read_whole_file(path, &out), path == empty);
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
  EXPECT_FALSE(read_whole_file(path, nullptr));
}

TEST_F(FileViewTest, GzipMagicWithoutAMemberFails) {
  const std::string path = write("short.opm2", {0x1F, 0x8B});
  EphemerisFileView v;
  init_ephemeris_file_view(&v);
  EXPECT_FALSE(open_ephemeris_file_view(&v, path));
  EXPECT_FALSE(is_file_view_open(v));
  EXPECT_FALSE(is_file_mapped(v.file));
}

// One gzip member of `plain`, written by zlib's own gzip framing.
std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, plain.size()) + 32);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(FileViewTest, GzipMembersAreInflatedAndTheFileReleased) {
  std::vector<std::uint8_t> plain(10000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 / 3);
  const std::string path = write("product.opm2", gzip_of(plain));
  EphemerisFileView v;
  init_ephemeris_file_view(&v);
  ASSERT_TRUE(open_ephemeris_file_view(&v, path));
  EXPECT_TRUE(v.inflated);
  EXPECT_FALSE(is_file_view_mapped(v));
  EXPECT_FALSE(is_mapped_file_open(v.file));
  EXPECT_EQ(v.file.descriptor, -1);
  EXPECT_TRUE(is_file_view_intact(v));
  ASSERT_EQ(get_file_view_size(v), plain.size());
  EXPECT_EQ(std::vector<std::uint8_t>(get_file_view_data(v), get_file_view_data(v) + get_file_view_size(v)), plain);

  // A member that decodes to nothing, and one with a damaged CRC, fail the view and leave it closed.
  std::vector<std::uint8_t> bad_crc = gzip_of(plain);
  bad_crc[bad_crc.size() - 8] ^= 1;
  for (const auto& bytes : {gzip_of({}), bad_crc}) {
    ASSERT_FALSE(open_ephemeris_file_view(&v, write("bad.opm2", bytes)));
    EXPECT_FALSE(is_file_view_open(v));
    EXPECT_FALSE(v.inflated);
    EXPECT_TRUE(v.inflated_buffer.empty());
    EXPECT_FALSE(is_mapped_file_open(v.file));
  }
  destroy_ephemeris_file_view(&v);
}

TEST_F(FileViewTest, TruncationUnderAMappingIsDetected) {
  const std::string path = write("cut.opm2", std::vector<std::uint8_t>(3 * 4096, 0x42));
  EphemerisFileView v;
  init_ephemeris_file_view(&v);
  ASSERT_TRUE(open_ephemeris_file_view(&v, path));
  ASSERT_TRUE(is_file_view_intact(v));
  std::filesystem::resize_file(path, 100);
  EXPECT_FALSE(is_file_view_intact(v));
  std::filesystem::resize_file(path, 5 * 4096);  // growing is harmless
  EXPECT_TRUE(is_file_view_intact(v));
  destroy_ephemeris_file_view(&v);
}

}  // namespace
}  // namespace velmor
