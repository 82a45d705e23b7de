#pragma once
// The data file's records: Redis-protocol arrays, one per change, replayed from the start when the
// file is opened.
//
//   *3 $3 set $<n> key $<n> value                a record without expiry
//   *5 $3 set ... $2 ae $<n> <unix seconds>      with an absolute expiry ("ex <seconds>" is read
//                                                too: counted from the file's modification time)
//   *2 $3 del $<n> key
//   *1 $7 flushdb
//
// every line ending in CR LF. Commands and the words ae/ex are matched in any letter case.
//
//   std::string out;
//   AppendSet(out, "schedule:spans:k1", "{}", std::nullopt);
//   RecordReader r(bytes);
//   Record rec;
//   while (r.Next(rec) == RecordReader::Status::kRecord) Apply(rec);
//
// Pure functions and a reader over borrowed bytes; thread-compatible.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackenfold::database {

struct Record {
  enum class Kind { kSet, kDel, kFlush };
  enum class Expiry { kNone, kAbsolute, kRelative };  // none, "ae", "ex"

  Kind kind = Kind::kSet;
  std::string_view key;    // set, del
  std::string_view value;  // set
  Expiry expiry = Expiry::kNone;
  std::int64_t seconds = 0;  // unix seconds for ae, a lifetime for ex
};

// Where in `out` the key's and the value's bytes of an appended set record begin.
struct SetPlace {
  std::size_t key = 0;
  std::size_t value = 0;
};
SetPlace AppendSet(std::string& out, std::string_view key, std::string_view value,
                   std::optional<std::int64_t> expires_unix);
void AppendDel(std::string& out, std::string_view key);
void AppendFlush(std::string& out);

// Reads records one at a time from bytes that the caller keeps alive; the views in a Record point
// into them.
class RecordReader {
 public:
  enum class Status {
    kRecord,     // one whole record read
    kEnd,        // every byte read
    kTruncated,  // the bytes end inside a record
    kInvalid,    // a record of another shape, a bad marker or length, a lost CR
  };

  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}

  // After kTruncated or kInvalid every further call returns the same status.
  Status Next(Record& out);
  // The end of the last whole record read: what a truncated file is cut back to.
  std::size_t offset() const { return offset_; }
  // Why the last record was invalid, for error texts.
  std::string_view problem() const { return problem_; }

 private:
  Status Fail(Status s, std::string_view problem);

  std::string_view bytes_;
  std::size_t offset_ = 0;
  std::optional<Status> stuck_;
  std::string_view problem_;
};

}  // namespace brackenfold::database
