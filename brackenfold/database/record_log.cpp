/*
 * Encodes set, delete and flush changes as Redis-protocol arrays at the end of a string, and
 * decodes such bytes one record at a time. The Append functions share AppendBulk for their
 * length-prefixed strings. Next parses with a local position, through ReadHeader for each count or
 * length, and checks the command last. It moves offset_ only once the whole record is accepted, so
 * offset_ stays at the end of the last good record. Failures go through Fail, which makes them
 * permanent.
 */
#include "brackenfold/database/record_log.h"

#include <charconv>

namespace brackenfold::database {
namespace {

// Returns where the string's bytes begin in `out`.
std::size_t AppendBulk(std::string& out, std::string_view s) {
  // A 64-bit size has at most 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, s.size()).ptr;
  out += '$';
  out.append(digits, end);
  out += "\r\n";
  // An offset rather than a pointer, as the appends below may reallocate the string.
  const std::size_t at = out.size();
  out += s;
  out += "\r\n";
  return at;
}

// Folds only `a`, so `b` has to be lower case already: "SET" matches "set", but not the other way
// round.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal without sign or blanks, at most 18 digits so that it cannot overflow.
bool ParseCount(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// A minus sign may precede the digits: "-10" gives -10, while "-" alone leaves nothing for
// ParseCount and fails.
bool ParseSeconds(std::string_view s, std::int64_t& out) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (!ParseCount(s, out)) return false;
  if (negative) out = -out;
  return true;
}

// kShort means the bytes ran out while still well-formed; kBad means that no further bytes could
// mend them.
enum class Got { kOk, kShort, kBad };

// Reads "<marker><decimal>\r\n" at pos and moves pos past it.
Got ReadHeader(std::string_view b, std::size_t& pos, char marker, std::int64_t& n) {
  if (pos >= b.size()) return Got::kShort;
  if (b[pos] != marker) return Got::kBad;
  std::size_t end = pos + 1;
  while (end < b.size() && b[end] != '\r') {
    // `end - pos` counts the digits from 1, so a 19th is refused at once, even if the bytes end
    // before a CR.
    if (b[end] < '0' || b[end] > '9' || end - pos > 18) return Got::kBad;
    ++end;
  }
  if (end >= b.size()) return Got::kShort;
  // Fails only for an empty number, as in "*\r\n": the loop has checked digits and length.
  if (!ParseCount(b.substr(pos + 1, end - pos - 1), n)) return Got::kBad;
  if (end + 1 >= b.size()) return Got::kShort;
  if (b[end + 1] != '\n') return Got::kBad;
  pos = end + 2;
  return Got::kOk;
}

}  // namespace

SetPlace AppendSet(std::string& out, std::string_view key, std::string_view value,
                   std::optional<std::int64_t> expires_unix) {
  out += expires_unix ? "*5\r\n$3\r\nset\r\n" : "*3\r\n$3\r\nset\r\n";
  SetPlace at;
  at.key = AppendBulk(out, key);
  at.value = AppendBulk(out, value);
  if (expires_unix) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *expires_unix).ptr;
    out += "$2\r\nae\r\n";
    AppendBulk(out, std::string_view(digits, end - digits));
  }
  return at;
}

void AppendDel(std::string& out, std::string_view key) {
  out += "*2\r\n$3\r\ndel\r\n";
  AppendBulk(out, key);
}

void AppendFlush(std::string& out) { out += "*1\r\n$7\r\nflushdb\r\n"; }

// Keeps only a view of `problem`, so the text must outlive the reader; Next passes string
// literals.
RecordReader::Status RecordReader::Fail(Status s, std::string_view problem) {
  stuck_ = s;
  problem_ = problem;
  return s;
}

// `out` is written only with kRecord; on any other status it keeps its earlier contents.
RecordReader::Status RecordReader::Next(Record& out) {
  if (stuck_) return *stuck_;
  if (offset_ == bytes_.size()) return Status::kEnd;

  const std::string_view b = bytes_;
  std::size_t pos = offset_;
  std::int64_t count = 0;
  switch (ReadHeader(b, pos, '*', count)) {
    case Got::kShort:
      return Fail(Status::kTruncated, "unexpected end of file");
    case Got::kBad:
      return Fail(Status::kInvalid, "bad array header");
    case Got::kOk:
      break;
  }
  // Five, a set with expiry, is the longest record; the bound also keeps the loop within `el`.
  if (count < 1 || count > 5) return Fail(Status::kInvalid, "unexpected number of elements");

  std::string_view el[5];
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t len = 0;
    switch (ReadHeader(b, pos, '$', len)) {
      case Got::kShort:
        return Fail(Status::kTruncated, "unexpected end of file");
      case Got::kBad:
        return Fail(Status::kInvalid, "bad bulk string header");
      case Got::kOk:
        break;
    }
    // ReadHeader leaves pos at most b.size(), so the subtraction cannot wrap, whereas pos + len is
    // never formed unchecked.
    if (static_cast<std::uint64_t>(len) > b.size() - pos) {
      return Fail(Status::kTruncated, "unexpected end of file");
    }
    el[i] = b.substr(pos, static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
    // CR and LF are checked one at a time, so that a cut between them reads as truncated and a
    // wrong byte as invalid.
    if (pos >= b.size()) return Fail(Status::kTruncated, "unexpected end of file");
    if (b[pos] != '\r') return Fail(Status::kInvalid, "bulk string longer than its length");
    if (pos + 1 >= b.size()) return Fail(Status::kTruncated, "unexpected end of file");
    if (b[pos + 1] != '\n') return Fail(Status::kInvalid, "bulk string without line end");
    pos += 2;
  }

  Record rec;
  // The count is tested along with the name, before the elements it promises are used.
  if (EqualFold(el[0], "set") && (count == 3 || count == 5)) {
    rec.kind = Record::Kind::kSet;
    rec.key = el[1];
    rec.value = el[2];
    if (count == 5) {
      if (EqualFold(el[3], "ae")) {
        rec.expiry = Record::Expiry::kAbsolute;
      } else if (EqualFold(el[3], "ex")) {
        rec.expiry = Record::Expiry::kRelative;
      } else {
        return Fail(Status::kInvalid, "unknown set option");
      }
      if (!ParseSeconds(el[4], rec.seconds)) return Fail(Status::kInvalid, "bad expiry");
    }
  } else if (EqualFold(el[0], "del") && count == 2) {
    rec.kind = Record::Kind::kDel;
    rec.key = el[1];
  } else if (EqualFold(el[0], "flushdb") && count == 1) {
    rec.kind = Record::Kind::kFlush;
  } else {
    return Fail(Status::kInvalid, "unknown command");
  }
  out = rec;
  // Last, so that a refused record leaves the offset at its start.
  offset_ = pos;
  return Status::kRecord;
}

}  // namespace brackenfold::database
