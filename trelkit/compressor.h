#pragma once
// The "j1c1" payload type: the JSON envelope compressed as one gzip stream at level 9.
//
//   auto compressor = NewMsgCompressor();
//   auto body = compressor->CompressBinMsg(json);      // under the compressor's mutex
//   auto json = DecompressBinMsg(*body);               // no lock, any thread
//   auto envelope = DecompressTrelMsg(*compressor->CompressTrelMsg(*msg));
//
// Bytes are held in std::string. The transport keeps one MsgCompressor; it reuses one deflate
// state and one working buffer, so compressions run one at a time. Decompression shares nothing.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

struct z_stream_s;

namespace trelkit {

class TrelMessage;

// Decompressed content larger than this is refused: the body comes from outside and must not
// exhaust the hub's memory. The same bound as the transport's for raw bodies.
inline constexpr std::size_t kMaxDecompressedSize = 4u << 20;

class MsgCompressor {
 public:
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // A complete gzip stream of `content` (empty content included), owned by the caller.
  // Thread-safe.
  base::Result<std::string> CompressBinMsg(std::string_view content);
  // The "j1c1" body of an envelope: its JSON form, compressed; the first failure of the two.
  // Thread-safe.
  base::Result<std::string> CompressTrelMsg(const TrelMessage& msg);

 private:
  base::Mutex mux_;
  std::unique_ptr<z_stream_s> compressor_ LW_GUARDED_BY(mux_);  // null when it could not be made
  std::string compressionBuffer_ LW_GUARDED_BY(mux_);
};

// Never fails; a writer that cannot be made is logged, and every compression then fails.
std::unique_ptr<MsgCompressor> NewMsgCompressor();

// The content of one gzip stream, or of several members one after another read as one. Fails on
// a bad or missing header (logged), a damaged or cut-off stream, and content beyond
// kMaxDecompressedSize (see IsContentTooLarge). Thread-safe.
base::Result<std::string> DecompressBinMsg(std::string_view compressed);
// Whether DecompressBinMsg failed because the content exceeds kMaxDecompressedSize.
bool IsContentTooLarge(const base::Error& e);

// The envelope of a "j1c1" body: DecompressBinMsg, then NewMessageFromBytes. A body that does not
// decompress gives no envelope and that error.
base::Result<std::shared_ptr<TrelMessage>> DecompressTrelMsg(std::string_view compressed);

}  // namespace trelkit
