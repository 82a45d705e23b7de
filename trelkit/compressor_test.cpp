/*
 * Checks gzip compression and decompression by round trip, on deliberately damaged streams, at the
 * size limit and from several threads at once. Two helpers supply the streams: one goes through
 * the compressor under test, the other calls zlib directly, so the reader also meets input that
 * the compressor did not write. The damaged cases are made by editing single bytes of a good
 * stream, so they rest on the fixed gzip layout of a ten-byte header and an eight-byte trailer.
 */
#include "trelkit/compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "base/log.h"
#include "trelkit/message.h"

namespace trelkit {
namespace {

// Repeatable, since the same seed gives the same mt19937 sequence everywhere; the cast keeps the
// low byte of each 32-bit draw. Such bytes hardly compress, so the output is about as long as the
// input.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Uses a new compressor for each call, so no state is carried between fixtures. A failure is
// recorded by EXPECT and the test goes on with an empty stream.
std::string Compress(std::string_view content) {
  auto out = NewMsgCompressor()->CompressBinMsg(content);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// One compressor takes all the bodies in turn, so state left over from one would damage the next.
TEST(Compressor, RoundTripsAnyBody) {
  auto compressor = NewMsgCompressor();
  for (const std::string& body : {
           std::string(),
           std::string(R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object"})"),
           std::string(200'000, 'x'),
           RandomBytes(300'000, 1),
           std::string("\0\xff\x1f\x8b", 4),
       }) {
    SCOPED_TRACE(body.size());
    auto gz = compressor->CompressBinMsg(body);
    ASSERT_TRUE(gz.has_value());
    // One gzip stream (magic, deflate) marked as written at the strongest level.
    ASSERT_GE(gz->size(), 18u);
    // The minimum of 18 is the ten-byte header plus the eight-byte trailer; it also keeps the
    // fixed offsets read here in range.
    EXPECT_EQ(gz->substr(0, 3), std::string_view("\x1f\x8b\x08", 3));
    // Offset 8 follows the magic (2 bytes), method (1), flags (1) and time (4).
    EXPECT_EQ((*gz)[8], '\x02');
    auto back = DecompressBinMsg(*gz);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, body);
  }
}

TEST(Compressor, ReadsConcatenatedMembersAsOneContent) {
  // The member in the middle has no content, so a reader that took an empty member for the end
  // would return only "abc".
  EXPECT_EQ(DecompressBinMsg(Compress("abc") + Compress("") + Compress("def")), "abcdef");
}

TEST(Compressor, RefusesWhatDoesNotDecode) {
  const std::string good = Compress(std::string(1000, 'a') + "tail");
  std::string bad_checksum = good;
  // The trailer holds the CRC-32 and then the content length, four bytes each, low byte first. So
  // size - 5 is the last byte of the checksum and size - 1, below, the last byte of the length.
  bad_checksum[bad_checksum.size() - 5] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_block = good;
  // Offset 10 is the first byte after the header. The low three bits of 0xff announce a final
  // block of type 3, which deflate reserves, so decoding fails at once.
  bad_block[10] = '\xff';
  std::string zlib_format(compressBound(10), '\0');
  uLongf zlib_len = zlib_format.size();
  compress2(reinterpret_cast<Bytef*>(zlib_format.data()), &zlib_len,
            reinterpret_cast<const Bytef*>("0123456789"), 10, 9);
  // compress2 has replaced the buffer's capacity in zlib_len with the bytes it really wrote.
  zlib_format.resize(zlib_len);

  struct Case {
    std::string name, bytes;
    bool header_error;  // logged as the reader's opening failure
  };
  // The last two cases fail after a complete first member. They expect no log line, even where
  // "junk" stands in place of a second header: the logged error belongs to the opening of the
  // stream alone.
  for (const auto& [name, bytes, header_error] : {
           Case{"empty", "", true},
           Case{"not gzip", "hello, world", true},
           Case{"zlib format", zlib_format, true},
           Case{"cut in the header", good.substr(0, 5), true},
           Case{"cut in the body", good.substr(0, good.size() / 2), false},
           Case{"cut before the trailer", good.substr(0, good.size() - 8), false},
           Case{"checksum", bad_checksum, false},
           Case{"length", bad_length, false},
           Case{"block", bad_block, false},
           Case{"garbage after a member", good + "junk", false},
           Case{"cut second member", good + good.substr(0, 12), false},
       }) {
    SCOPED_TRACE(name);
    // Made anew for each case, so the count below covers a single call.
    base::log::CapturingSink log;
    auto out = DecompressBinMsg(bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(log.Count("Decompression error 1 .Err:"), header_error ? 1 : 0);
    if (header_error) {
      EXPECT_TRUE(
          log.Has("Decompression error 1 .Err:" + out.error().Text(), base::log::Level::kError));
    }
  }
}

// A gzip stream at the fastest level: large fixtures are made quickly, and the reader must take
// streams from any gzip writer.
std::string FastGzip(std::string_view content) {
  // Zeroed fields matter here: null allocator pointers make zlib use its own.
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper instead of its own format.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Asked after deflateInit2 because the bound depends on the stream's settings. With that much
  // room a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Compressor, RefusesContentBeyond4MiB) {
  // Two halves of 2 MiB make exactly 4,194,304 bytes, which is still accepted: the limit is
  // inclusive.
  const std::string half = FastGzip(std::string(kMaxDecompressedSize / 2, '{'));
  auto at_limit = DecompressBinMsg(half + half);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxDecompressedSize);

  for (const std::string& bomb : {FastGzip(std::string(kMaxDecompressedSize + 1, '{')),
                                  // The limit holds for all members together.
                                  half + half + Compress("}")}) {
    // The compressed body is small, so the refusal must come from counting the output and not from
    // the input's size.
    ASSERT_LT(bomb.size(), 200'000u);
    auto out = DecompressBinMsg(bomb);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(base::ErrorKind::kInvalid));
    EXPECT_TRUE(IsContentTooLarge(out.error()));
  }
}

TEST(Compressor, CarriesEnvelopes) {
  base::log::CapturingSink log;  // keeps the expected failures out of the test output
  auto compressor = NewMsgCompressor();
  auto msg = NewStringMessage("evt.pd7.notify", "vinculum", "a<b>", {{"unit", "W"}});
  auto gz = compressor->CompressTrelMsg(*msg);
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(DecompressBinMsg(*gz), msg->SerializeToJson());
  auto back = DecompressTrelMsg(*gz);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->SerializeToJson(), msg->SerializeToJson());

  // A value with no JSON form fails before anything is compressed.
  auto nan = NewMessage("evt.x.report", "x", "float", std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(compressor->CompressTrelMsg(*nan).has_value());
  // A body that does not decompress gives no envelope; one that does is read as "j1" is.
  EXPECT_FALSE(DecompressTrelMsg("not gzip").has_value());
  // The gzip layer is sound here; it is the number in "props" that makes the envelope fail.
  EXPECT_FALSE(DecompressTrelMsg(Compress(R"({"val_t":"null","props":{"a":1}})")).has_value());
  // Text that is not JSON is no error at this level: it gives an envelope whose type is empty.
  auto empty = DecompressTrelMsg(Compress("not json"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Type, "");
}

TEST(CompressorConcurrency, EachCallerGetsItsOwnStream) {
  auto compressor = NewMsgCompressor();
  const std::string kept_body = RandomBytes(10'000, 99);
  const std::string kept = *compressor->CompressBinMsg(kept_body);
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 20; ++i) {
        // Each body has its own seed, t * 100 + i with i below 20, so a stream handed to the wrong
        // thread would not compare equal.
        const std::string body = RandomBytes(5'000 + i * 100, t * 100 + i);
        auto gz = compressor->CompressBinMsg(body);
        ASSERT_TRUE(gz.has_value());
        auto back = DecompressBinMsg(*gz);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, body);
      }
    });
  }
  // Destroying the jthreads joins them, so every compression is over before the kept stream is
  // read.
  threads.clear();
  // A result the caller kept is not touched by later compressions.
  EXPECT_EQ(DecompressBinMsg(kept), kept_body);
}

}  // namespace
}  // namespace trelkit
