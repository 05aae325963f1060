/*
 * Builds gzip members by hand and feeds them to gunzip_buffer to check what it accepts and
 * refuses. Each member gets raw deflate data from zlib and a trailer holding a chosen CRC-32 and
 * ISIZE. make_member lays out the header fields in the order the gzip format fixes, so a test can
 * change one flag, field or trailer value at a time. Malformed members and crafted sizes must fail
 * without touching the output vector. Every header flag, an empty payload, a member written by GNU
 * gzip and a dense 8 MiB payload must decode exactly, and the fuzz seed corpus is replayed last.
 */
#include "time/gzip_member.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Negative window bits give a raw deflate stream with no zlib header or checksum, which is the
// form a gzip member's body holds. deflateBound sizes the buffer so that one Z_FINISH call ends
// the stream, and total_out then trims the buffer to the bytes written.
Bytes raw_deflate(const Bytes& plain) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, plain.size()));
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Standard CRC-32 started from 0, the value a gzip trailer carries for the uncompressed bytes.
std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32_z(0L, b.data(), b.size()));
}

// Appends v least significant byte first, the byte order of both trailer words.
void put_le32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Optional header fields of a hand-built member; the trailer is written from crc and isize.
struct MemberSpec {
  // Written into the header as it is; its bits alone decide which of the fields below are emitted,
  // so a field set without its bit is left out.
  std::uint8_t flags = 0;
  Bytes extra;
  std::string name;
  std::string comment;
};

// Writes a ten-byte header (magic, method 8 for deflate, the flags, four mtime bytes, extra flags
// and OS), then the optional fields in the format's order, then the deflate data and the trailer.
// crc and isize are written as given, so tests can put in wrong values.
Bytes make_member(const MemberSpec& spec, const Bytes& deflated, std::uint32_t crc, std::uint32_t isize) {
  Bytes m = {0x1F, 0x8B, 8, spec.flags, 0x12, 0x34, 0x56, 0x78, 2, 3};
  if (spec.flags & 4) {
    // XLEN is two bytes, little-endian, counting the extra bytes that follow.
    m.push_back(static_cast<std::uint8_t>(spec.extra.size()));
    m.push_back(static_cast<std::uint8_t>(spec.extra.size() >> 8));
    m.insert(m.end(), spec.extra.begin(), spec.extra.end());
  }
  if (spec.flags & 8) {
    m.insert(m.end(), spec.name.begin(), spec.name.end());
    m.push_back(0);
  }
  if (spec.flags & 16) {
    m.insert(m.end(), spec.comment.begin(), spec.comment.end());
    m.push_back(0);
  }
  if (spec.flags & 2) {
    m.push_back(0xAB);  // header CRC-16, skipped by the decoder
    m.push_back(0xCD);
  }
  m.insert(m.end(), deflated.begin(), deflated.end());
  put_le32(&m, crc);
  put_le32(&m, isize);
  return m;
}

// Builds a member with a correct trailer: the CRC covers the plain bytes, and ISIZE is the plain
// size cut to 32 bits.
Bytes make_member(const MemberSpec& spec, const Bytes& plain) {
  return make_member(spec, raw_deflate(plain), crc_of(plain), static_cast<std::uint32_t>(plain.size()));
}

Bytes sample_text() {
  std::string s;
  // The number changes from line to line, so the text is not one repeated line and compresses less
  // trivially.
  for (int i = 0; i < 400; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
  return Bytes(s.begin(), s.end());
}

bool decode(const Bytes& m, Bytes* out) {
  return gunzip_buffer(m.data(), static_cast<std::int32_t>(m.size()), out);
}

TEST(GunzipBuffer, DecodesMembersWithEveryHeaderFlag) {
  const Bytes plain = sample_text();
  struct Case { const char* label; MemberSpec spec; };
  const Case cases[] = {
      {"no flags", {0, {}, "", ""}},
      {"FTEXT", {1, {}, "", ""}},
      {"FHCRC", {2, {}, "", ""}},
      {"FEXTRA", {4, {'A', 'P', 2, 0, 9, 9}, "", ""}},
      {"FEXTRA empty", {4, {}, "", ""}},
      {"FNAME", {8, {}, "finals2000A.all", ""}},
      {"FCOMMENT", {16, {}, "", "made by a test"}},
      {"all five", {31, {1, 2, 3}, "a.txt", "comment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Prefilled so that a decoder appending to the vector instead of replacing its contents fails
    // the comparison.
    Bytes out = {9, 9};
    ASSERT_TRUE(decode(make_member(c.spec, plain), &out));
    EXPECT_EQ(out, plain);
  }
}

TEST(GunzipBuffer, EmptyPayloadDecodesToEmptyVector) {
  Bytes out = {1, 2, 3};
  // An empty payload still has a short deflate stream and a trailer with CRC 0 and ISIZE 0, and
  // the old contents must be cleared.
  ASSERT_TRUE(decode(make_member({}, Bytes{}), &out));
  EXPECT_TRUE(out.empty());
}

TEST(GunzipBuffer, MatchesSystemGzipOutput) {
  // Bytes written by GNU gzip for "hello\n" saved as "h" (mtime zeroed): an independent encoder of the framing.
  const Bytes member = {0x1f, 0x8b, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x68, 0x00, 0xcb, 0x48,
                        0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
  Bytes out;
  ASSERT_TRUE(decode(member, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello\n");
}

TEST(GunzipBuffer, RefusesMalformedMembersAndLeavesOutputAlone) {
  const Bytes plain = sample_text();
  const Bytes deflated = raw_deflate(plain);
  const std::uint32_t crc = crc_of(plain);
  const auto size = static_cast<std::uint32_t>(plain.size());
  const Bytes good = make_member({}, plain);

  Bytes bad_magic = good;
  bad_magic[1] = 0x8C;
  Bytes bad_method = good;
  bad_method[2] = 7;
  Bytes reserved_flag = make_member({32, {}, "", ""}, plain);
  // The only zero bytes are in the trailer, so the name could only end there, leaving no room for
  // deflate data.
  Bytes name_unterminated = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3};
  name_unterminated.insert(name_unterminated.end(), 20, 'x');
  put_le32(&name_unterminated, 0);
  put_le32(&name_unterminated, 0);
  // XLEN claims 40 bytes, but only eight extra bytes and the trailer follow.
  Bytes extra_into_trailer = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 40, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  put_le32(&extra_into_trailer, 0);
  put_le32(&extra_into_trailer, 0);
  Bytes header_crc_only = {0x1F, 0x8B, 8, 2, 0, 0, 0, 0, 0, 3, 0xAB, 0xCD};
  put_le32(&header_crc_only, 0);
  put_le32(&header_crc_only, 0);
  // Header and trailer only: 18 bytes, one more than the 17-byte case, yet still refused because
  // there is no deflate data.
  Bytes no_deflate_data = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  put_le32(&no_deflate_data, 0);
  put_le32(&no_deflate_data, 0);
  // A correct trailer follows only half a stream, so the decoder must notice that the stream never
  // ends.
  Bytes truncated_stream = make_member({}, Bytes(deflated.begin(), deflated.begin() + deflated.size() / 2), crc, size);
  Bytes corrupt_stream = good;
  corrupt_stream[10] = 0xFF;  // block type 3 (reserved)
  Bytes seventeen(good.begin(), good.begin() + 17);

  struct Case { const char* label; Bytes member; };
  const Case cases[] = {
      {"17 bytes", seventeen},
      {"bad magic", bad_magic},
      {"not deflate", bad_method},
      {"reserved flag bit", reserved_flag},
      {"name without zero", name_unterminated},
      {"extra field runs into trailer", extra_into_trailer},
      {"header CRC leaves no data", header_crc_only},
      {"18 bytes, no deflate data", no_deflate_data},
      {"wrong CRC-32", make_member({}, deflated, crc ^ 1, size)},
      {"ISIZE one too large", make_member({}, deflated, crc, size + 1)},
      {"ISIZE one too small", make_member({}, deflated, crc, size - 1)},
      {"ISIZE zero for a non-empty stream", make_member({}, deflated, crc, 0)},
      {"stream cut in half", truncated_stream},
      {"member cut before trailer", Bytes(good.begin(), good.end() - 3)},
      {"invalid block type", corrupt_stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each refusal must leave the output exactly as it was, neither partly filled nor cleared.
    Bytes out = {7};
    EXPECT_FALSE(decode(c.member, &out));
    EXPECT_EQ(out, Bytes{7});
  }
  Bytes out;
  // A null buffer, a null output and a negative size are each refused.
  EXPECT_FALSE(gunzip_buffer(nullptr, 20, &out));
  EXPECT_FALSE(gunzip_buffer(good.data(), static_cast<std::int32_t>(good.size()), nullptr));
  EXPECT_FALSE(gunzip_buffer(good.data(), -1, &out));
}

TEST(GunzipBuffer, ChecksOnlyTheFirstOfConcatenatedMembers) {
  const Bytes a(100, 'a');
  const Bytes b(50, 'b');
  const Bytes first = make_member({}, a);
  Bytes both = first;
  const Bytes second = make_member({}, b);
  both.insert(both.end(), second.begin(), second.end());
  Bytes out;
  // The first stream ends before the buffer's trailer, which describes the second member: a mismatch.
  EXPECT_FALSE(decode(both, &out));
  // ab is the 150 bytes that the two members would decode to together.
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  Bytes crafted = both;
  // Swaps in a trailer for the concatenation; the decoder stops after the first stream, so it
  // never yields those 150 bytes.
  crafted.resize(crafted.size() - 8);
  put_le32(&crafted, crc_of(ab));
  put_le32(&crafted, static_cast<std::uint32_t>(ab.size()));
  EXPECT_FALSE(decode(crafted, &out));  // never the concatenation
  // With a trailer for a alone, the second member's bytes sit between the end of the first stream
  // and the trailer, and decoding still succeeds with only a.
  crafted.resize(crafted.size() - 8);
  put_le32(&crafted, crc_of(a));
  put_le32(&crafted, static_cast<std::uint32_t>(a.size()));
  ASSERT_TRUE(decode(crafted, &out));
  EXPECT_EQ(out, a);
}

TEST(GunzipBuffer, RefusesCraftedSizesWithoutHugeAllocation) {
  const Bytes plain = sample_text();
  const Bytes deflated = raw_deflate(plain);
  const std::uint32_t crc = crc_of(plain);
  // The largest ISIZE deflate could reach from this stream, since each deflate byte expands to at
  // most 1032 bytes.
  const auto limit = static_cast<std::uint32_t>(deflated.size() * 1032);
  // ISIZE beyond deflate's 1032:1 ceiling is refused before allocating; a decoder that trusted it would reserve
  // up to 4 GiB here.
  for (const std::uint32_t isize : {limit + 1, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(isize);
    Bytes out;
    EXPECT_FALSE(decode(make_member({}, deflated, crc, isize), &out));
  }
  // A highly compressible payload close to the ceiling still decodes.
  const Bytes zeros(8u << 20, 0);
  const Bytes dense = make_member({}, zeros);
  // Removing the 18 header and trailer bytes leaves the deflate data. A ratio above 1000 puts this
  // case near the ceiling: 8,388,608 bytes come from fewer than 8,389 deflate bytes.
  ASSERT_GT(zeros.size(), (dense.size() - 18) * 1000);
  Bytes out;
  ASSERT_TRUE(decode(dense, &out));
  EXPECT_EQ(out.size(), zeros.size());
  // A stream that runs past a small ISIZE fails at once (the bomb is never expanded past ISIZE + 1 bytes).
  EXPECT_FALSE(decode(make_member({}, raw_deflate(zeros), crc_of(zeros), 4096), &out));
}

// The fuzzer's seed corpus, replayed so that every build checks the seeds without clang. Seeds that the fuzzer
// added later only have to decode or fail cleanly.
TEST(GunzipBuffer, ReplaysFuzzSeedCorpus) {
  // Expected result for each named seed. A seed missing from the corpus shows up in the count
  // checked at the end.
  const std::map<std::string, bool> known = {
      {"plain.gz", true},         {"empty.gz", true},          {"all_flags.gz", true}, {"zeros.gz", true},
      {"stored.gz", true},        {"wrong_isize.gz", false},   {"wrong_crc.gz", false}, {"huge_isize.gz", false},
  };
  std::size_t seen = 0;
  for (const test_support::CorpusFile& f : test_support::fuzz_corpus("gzip_member")) {
    const std::string& name = f.name;
    SCOPED_TRACE(name);
    Bytes out;
    // Every file is decoded, named or not, so seeds the fuzzer added also run; only the results of
    // named seeds are compared.
    const bool ok = decode(f.bytes, &out);
    const auto it = known.find(name);
    if (it == known.end()) continue;
    ++seen;
    EXPECT_EQ(ok, it->second);
  }
  // All eight named seeds must have been found in the corpus.
  EXPECT_EQ(seen, known.size());
}

}  // namespace
}  // namespace velmor
