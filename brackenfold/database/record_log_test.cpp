/*
 * Checks the record format from both sides: the exact bytes the writers produce, and what the
 * reader makes of good, damaged and cut input. The first two tests send written records back
 * through RecordReader. The last feeds it handwritten bytes, one case at a time, and checks the
 * status, the offset and that a failure persists.
 */
#include "brackenfold/database/record_log.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace brackenfold::database {
namespace {

using Status = RecordReader::Status;

TEST(RecordLog, WritesRedisFraming) {
  std::string out;
  AppendSet(out, "b:k", "{\"a\":1}", std::nullopt);
  // The expiry has ten digits, hence the "$10" before it in the expected bytes.
  AppendSet(out, "b:k2", "7", 4102444800);
  AppendDel(out, "b:k");
  AppendFlush(out);
  EXPECT_EQ(out,
            "*3\r\n$3\r\nset\r\n$3\r\nb:k\r\n$7\r\n{\"a\":1}\r\n"
            "*5\r\n$3\r\nset\r\n$4\r\nb:k2\r\n$1\r\n7\r\n$2\r\nae\r\n$10\r\n4102444800\r\n"
            "*2\r\n$3\r\ndel\r\n$3\r\nb:k\r\n"
            "*1\r\n$7\r\nflushdb\r\n");

  RecordReader reader(out);
  std::vector<Record> got;
  Record rec;
  while (reader.Next(rec) == Status::kRecord) got.push_back(rec);
  // The loop stops at any status but kRecord; asking again tells a clean end from a failure, since
  // both would repeat.
  EXPECT_EQ(reader.Next(rec), Status::kEnd);
  EXPECT_EQ(reader.offset(), out.size());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].key, "b:k");
  EXPECT_EQ(got[0].value, "{\"a\":1}");
  EXPECT_EQ(got[0].expiry, Record::Expiry::kNone);
  EXPECT_EQ(got[1].expiry, Record::Expiry::kAbsolute);
  EXPECT_EQ(got[1].seconds, 4102444800);
  EXPECT_EQ(got[2].kind, Record::Kind::kDel);
  EXPECT_EQ(got[3].kind, Record::Kind::kFlush);
}

// The value contains line ends and what looks like an array header; the reader must go by the
// length and not search for CR LF.
TEST(RecordLog, KeepsBinaryValuesWhole) {
  // The explicit length of 9 is needed: without it the string would stop at the NUL and lose the
  // last two bytes.
  std::string value("a\r\n*1\r\n\0\xff", 9);
  std::string out;
  AppendSet(out, "k", value, std::nullopt);
  RecordReader reader(out);
  Record rec;
  ASSERT_EQ(reader.Next(rec), Status::kRecord);
  EXPECT_EQ(rec.value, value);
}

// One record after a good one: the reader stops there with the status given.
TEST(RecordLog, ReadsOrRefusesEachShape) {
  // Its end is where the offset must stay when the record after it is refused.
  const std::string good = "*3\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\n1\r\n";
  struct Case {
    const char* name;
    std::string record;
    Status want;
  };
  // Wrong lengths show up at the byte where the CR belongs: "$2" before "del" finds the "l" there,
  // and "$4" takes in the CR and finds the LF. "*6" is refused on its count alone, though no
  // element follows. In the last three cases each byte present is acceptable but more are needed,
  // such as nine promised by "$9" with two left, so they are truncated rather than invalid.
  const std::array cases{
      Case{"upper-case commands",
           "*5\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n$2\r\nAE\r\n$2\r\n10\r\n", Status::kRecord},
      Case{"relative expiry", "*5\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r\n$2\r\nex\r\n$2\r\n10\r\n",
           Status::kRecord},
      Case{"empty key and value", "*3\r\n$3\r\nset\r\n$0\r\n\r\n$0\r\n\r\n", Status::kRecord},
      Case{"bad array marker", "+3\r\n$3\r\nset\r\n", Status::kInvalid},
      Case{"bad bulk marker", "*2\r\n:3\r\ndel\r\n$1\r\na\r\n", Status::kInvalid},
      Case{"length too short", "*2\r\n$2\r\ndel\r\n$1\r\na\r\n", Status::kInvalid},
      Case{"length too long", "*2\r\n$4\r\ndel\r\n$1\r\na\r\n", Status::kInvalid},
      Case{"lost CR in a header", "*2\n$3\r\ndel\r\n$1\r\na\r\n", Status::kInvalid},
      Case{"lost CR after a string", "*2\r\n$3\r\ndel\n$1\r\na\r\n", Status::kInvalid},
      Case{"lost LF", "*2\r\n$3\r\ndel\r$1\r\na\r\n", Status::kInvalid},
      Case{"unknown command", "*2\r\n$3\r\nget\r\n$1\r\na\r\n", Status::kInvalid},
      Case{"set with 4 elements", "*4\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\n1\r\n$2\r\nae\r\n",
           Status::kInvalid},
      Case{"del with a value", "*3\r\n$3\r\ndel\r\n$1\r\na\r\n$1\r\n1\r\n", Status::kInvalid},
      Case{"unknown option", "*5\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r\n$2\r\npx\r\n$2\r\n10\r\n",
           Status::kInvalid},
      Case{"non-numeric expiry",
           "*5\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r\n$2\r\nae\r\n$2\r\n1x\r\n", Status::kInvalid},
      Case{"zero elements", "*0\r\n", Status::kInvalid},
      Case{"too many elements", "*6\r\n", Status::kInvalid},
      Case{"negative length", "*1\r\n$-1\r\n", Status::kInvalid},
      Case{"empty count", "*\r\n", Status::kInvalid},
      Case{"huge count", "*99999999999999999999\r\n", Status::kInvalid},
      Case{"cut in a header", "*2\r\n$3", Status::kTruncated},
      Case{"cut before LF", "*2\r\n$3\r", Status::kTruncated},
      Case{"length past the end", "*2\r\n$3\r\ndel\r\n$9\r\nab", Status::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the reader and the record only hold views into it.
    std::string bytes = good + c.record;
    RecordReader reader(bytes);
    Record rec;
    ASSERT_EQ(reader.Next(rec), Status::kRecord);
    EXPECT_EQ(reader.Next(rec), c.want);
    // An accepted record moves the offset to the end of the bytes; a refused one leaves it after
    // the good record, even if some of its elements were parsed.
    EXPECT_EQ(reader.offset(), c.want == Status::kRecord ? bytes.size() : good.size());
    if (c.want != Status::kRecord) {
      // A second call must not retry or skip ahead to later bytes.
      EXPECT_EQ(reader.Next(rec), c.want) << "stays stuck";
    }
  }
}

}  // namespace
}  // namespace brackenfold::database
