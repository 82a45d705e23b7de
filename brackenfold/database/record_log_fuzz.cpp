// Replays arbitrary bytes as a data file: the reader never reads past the end, and every record
// it accepts, written again, reads back the same, its key and value where the writer says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brackenfold/database/record_log.h"

using brackenfold::database::AppendDel;
using brackenfold::database::AppendFlush;
using brackenfold::database::AppendSet;
using brackenfold::database::Record;
using brackenfold::database::RecordReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RecordReader reader(bytes);
  Record rec;
  while (reader.Next(rec) == RecordReader::Status::kRecord) {
    std::string again;
    switch (rec.kind) {
      case Record::Kind::kSet: {
        // The store reads keys and values back at the places AppendSet names.
        const auto at = AppendSet(
            again, rec.key, rec.value,
            rec.expiry == Record::Expiry::kNone ? std::nullopt : std::optional(rec.seconds));
        if (again.compare(at.key, rec.key.size(), rec.key) != 0 ||
            again.compare(at.value, rec.value.size(), rec.value) != 0) {
          __builtin_trap();
        }
        break;
      }
      case Record::Kind::kDel:
        AppendDel(again, rec.key);
        break;
      case Record::Kind::kFlush:
        AppendFlush(again);
        break;
    }
    RecordReader second(again);
    Record back;
    if (second.Next(back) != RecordReader::Status::kRecord || back.kind != rec.kind ||
        back.key != rec.key || back.value != rec.value || back.seconds != rec.seconds ||
        (back.expiry == Record::Expiry::kNone) != (rec.expiry == Record::Expiry::kNone) ||
        second.offset() != again.size()) {
      __builtin_trap();
    }
  }
  if (reader.offset() > size) __builtin_trap();
  return 0;
}
