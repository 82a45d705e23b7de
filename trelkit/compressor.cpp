/*
 * Compresses and decompresses message bodies as gzip with zlib. MsgCompressor keeps one deflate
 * stream, reset for each message under its mutex, while decompression sets up its own stream per
 * call. The message functions add only the JSON step: serialising before compression, parsing
 * after decompression.
 */
#include "trelkit/compressor.h"

#include <zlib.h>

#include <climits>

#include "base/log.h"
#include "trelkit/message.h"

namespace trelkit {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper only
constexpr std::string_view kTooLarge = "gzip: content exceeds 4 MiB";

// The compressor's texts that the hub's peers read in its log are kept byte for byte, their odd
// spaces and stops included; each is followed directly by the error.
constexpr char kCompressorNotInitiated[] = "Compressor can't be initiated .Err:";
constexpr char kCompressionError[] = "Compression error :";
constexpr char kDecompressionError[] = "Decompression error 1 .Err:";

// Z_BUF_ERROR means that zlib could make no progress, which in DecompressBinMsg is input that ends
// too early. z.msg may be null, hence the fallback text.
base::Error ZlibError(const z_stream& z, int rc) {
  if (rc == Z_MEM_ERROR) return base::Error("gzip: out of memory");
  if (rc == Z_BUF_ERROR) {
    return base::Error::Kind(base::ErrorKind::kInvalid, "gzip: unexpected end of stream");
  }
  return base::Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"),
                     base::ErrorKind::kInvalid);
}

}  // namespace

// A failed setup does not throw; it leaves compressor_ null, which CompressBinMsg reports on each
// call and the destructor checks before deflateEnd.
MsgCompressor::MsgCompressor() : compressor_(std::make_unique<z_stream>()) {
  int rc = deflateInit2(compressor_.get(), Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    base::log::Error(kCompressorNotInitiated + ZlibError(*compressor_, rc).Text());
    compressor_.reset();
  }
}

MsgCompressor::~MsgCompressor() {
  if (compressor_) deflateEnd(compressor_.get());
}

base::Result<std::string> MsgCompressor::CompressBinMsg(std::string_view content) {
  base::MutexLock lock(mux_);
  auto fail = [](base::Error e) {
    base::log::Error(kCompressionError + e.Text());
    return base::Fail(std::move(e));
  };
  if (!compressor_) return fail(base::Error("gzip: compressor not initiated"));
  // zlib counts input in a uInt, so a larger size would be cut short by the cast below.
  if (content.size() > UINT_MAX) return fail(base::Error("gzip: content too large"));
  z_stream& z = *compressor_;
  // Clears what the previous message left in the stream, a failed one included, but keeps its
  // settings and memory.
  if (int rc = deflateReset(&z); rc != Z_OK) return fail(ZlibError(z, rc));

  compressionBuffer_.resize(deflateBound(&z, content.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(compressionBuffer_.data());
  z.avail_out = static_cast<uInt>(compressionBuffer_.size());
  // The buffer holds the bound, so one call finishes the stream with its checksum and length.
  int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    compressionBuffer_.clear();
    return fail(ZlibError(z, rc));
  }
  std::string out(compressionBuffer_.data(), z.total_out);
  compressionBuffer_.clear();
  return out;
}

std::unique_ptr<MsgCompressor> NewMsgCompressor() { return std::make_unique<MsgCompressor>(); }

base::Result<std::string> DecompressBinMsg(std::string_view compressed) {
  if (compressed.size() > UINT_MAX) return base::Fail("gzip: input too large");
  z_stream z{};
  if (int rc = inflateInit2(&z, kGzipWindowBits); rc != Z_OK) return base::Fail(ZlibError(z, rc));
  // Frees the inflate state on every return path below.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  // inflate sets header.done to 1 once the gzip header is complete. zlib keeps the pointer, so
  // header must live as long as the stream is used.
  gz_header header{};
  inflateGetHeader(&z, &header);

  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[64 * 1024];
  bool first_member = true;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so a small input that expands enormously is stopped at most 64 KiB
    // past the limit. Exactly the limit is still accepted.
    if (out.size() > kMaxDecompressedSize) {
      return base::Fail(base::Error(std::string(kTooLarge), base::ErrorKind::kInvalid));
    }
    // Truncated input also gives Z_OK at first; once it is used up, the next call makes no
    // progress, returns Z_BUF_ERROR and ends the loop.
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return out;
      // Another member follows; its content continues the same output.
      first_member = false;
      rc = inflateReset(&z);
      if (rc == Z_OK) continue;
    }
    // Empty input arrives here with Z_BUF_ERROR and header.done at 0, so it is logged and keeps
    // the text "gzip: unexpected end of stream". Bytes after a complete member that do not form
    // another one fail the whole call, and the output so far is discarded.
    base::Error e = ZlibError(z, rc);
    // Opening the reader reads the first member's header; only that failure is logged.
    if (first_member && header.done != 1) {
      if (rc != Z_BUF_ERROR)
        e = base::Error::Kind(base::ErrorKind::kInvalid, "gzip: invalid header");
      base::log::Error(kDecompressionError + e.Text());
    }
    return base::Fail(std::move(e));
  }
}

base::Result<std::string> MsgCompressor::CompressTrelMsg(const TrelMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return base::Fail(std::move(json.error()));
  return CompressBinMsg(*json);
}

base::Result<std::shared_ptr<TrelMessage>> DecompressTrelMsg(std::string_view compressed) {
  auto json = DecompressBinMsg(compressed);
  if (!json) return base::Fail(std::move(json.error()));
  return NewMessageFromBytes(*json);
}

// Recognises the error by its exact text, so a caller that adds context to the message before
// asking gets false.
bool IsContentTooLarge(const base::Error& e) { return e.Text() == kTooLarge; }

}  // namespace trelkit
