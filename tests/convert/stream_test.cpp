// The shared conversion loop (StreamConverter over ion::Stream): what each step reports, where
// a failed stream resumes in text and binary, and that how the input is cut up never changes
// any of it.
#include "convert/stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ion/input.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b)
    s.push_back(static_cast<char>(x));
  return s;
}
const std::string kMarker = bytes({0xE0, 0x01, 0x00, 0xEA});

// How steps() takes each step: a new Step every time, or one Step kept for the whole stream
// (as ion2json and the sensor loop do), which must hold nothing of the step before.
enum class Taken { kFresh, kReused };

// Every step as a line: the message, "render: ", "skip: ", "fail: ", "read: " and the failure,
// "resume N+M" (offset, bytes skipped), and "end" or "end: " and the text.
std::vector<std::string> steps(const std::string& in, size_t chunk, std::string failText = {},
                               Taken taken = Taken::kFresh) {
  ion::MemoryInput input(in, chunk, std::move(failText));
  convert::StreamConverter converter(input);
  std::vector<std::string> out;
  convert::Step kept;
  for (size_t i = 0; i < 2 * in.size() + 8; ++i) {
    using Kind = convert::Step::Kind;
    if (taken == Taken::kReused) {
      converter.next(kept);
      EXPECT_TRUE(kept.kind == Kind::kMessage || kept.message.empty()) << kept.message;
      EXPECT_TRUE(kept.kind == Kind::kResumed || (kept.offset == 0 && kept.skipped == 0));
    }
    convert::Step s = taken == Taken::kReused ? kept : converter.next();
    switch (s.kind) {
    case Kind::kMessage:
      out.push_back(s.message);
      break;
    case Kind::kRenderFailed:
      out.push_back("render: " + s.failure.text);
      break;
    case Kind::kSkipped:
      out.push_back("skip: " + s.failure.text);
      break;
    case Kind::kFailed:
      out.push_back("fail: " + s.failure.text);
      break;
    case Kind::kResumed:
      out.push_back("resume " + std::to_string(s.offset) + "+" + std::to_string(s.skipped));
      break;
    case Kind::kReadFailed:
      out.push_back("read: " + s.failure.text);
      break;
    case Kind::kEnd:
      out.push_back(s.failure.text.empty() ? "end" : "end: " + s.failure.text);
      break;
    }
    if (s.finished()) {
      // Finished for good: the same step again, at once.
      convert::Step again = converter.next();
      EXPECT_EQ(again.kind, s.kind);
      EXPECT_EQ(again.failure.text, s.failure.text);
      return out;
    }
  }
  out.push_back("the stream never ended");
  return out;
}

using V = std::vector<std::string>;
const std::string kClean = "end: ion: no input to decode";

TEST(StreamConverter, StepsAndResumePoints) {
  struct Case {
    const char* name;
    std::string input;
    V want;
  } cases[] = {
      {"clean text", "1 [2] {a:3}\n", {"1", "[2]", "{\"a\":3}", kClean}},
      {"a bound skips one value, the reader goes on (as ion2json now does too)",
       "1 1d2000000000 7",
       {"1",
        "skip: ion: decimal with 1 digits and exponent 2000000000 expands to more than 4096 "
        "digits",
        "7", kClean}},
      {"a render failure skips one value",
       "nan 2\n",
       {"render: json: unsupported value: NaN", "2", kClean}},
      {"a render failure after a message",
       "1 nan [+inf] 2\n",
       {"1", "render: json: unsupported value: NaN", "render: json: unsupported value: +Inf", "2",
        kClean}},
      {"text: the next line after the failed value",
       "{a:1}\n{a:2 b}\n{a:3}\n",
       {"{\"a\":1}", "fail: ion: unexpected rune 'b' (offset 11)", "resume 14+8", "{\"a\":3}",
        kClean}},
      {"text: a value cut short loses nothing of the next line",
       "{a:1,b\n{a:2}\n",
       {"fail: ion: unexpected rune '{' (offset 7)", "resume 7+7", "{\"a\":2}", kClean}},
      {"text: a value cut short swallows the next one, which is read again",
       "{a:1,b:\n{a:2}\n{a:3}\n",
       {"fail: ion: unexpected rune '{' (offset 14)", "resume 8+8", "{\"a\":2}", "{\"a\":3}",
        kClean}},
      {"text: a carriage return ends a line too",
       "[1 2]\r3\r",
       {"fail: ion: unexpected rune '2' (offset 3)", "resume 6+6", "3", kClean}},
      {"text: line feeds inside a long string or block comment do not count",
       "['''a\n\\q''' /* x\n */ 2 2]\n5\n",
       {"fail: ion: syntax error: bad escape sequence '\\q' (offset 6)", "resume 26+26", "5",
        kClean}},
      {"text: a short string cut by the line's end",
       "[\"abc\n\"x\"\n",
       {"fail: ion: unexpected rune '\\n' (offset 5)", "resume 6+6", "\"x\"", kClean}},
      {"text: a $ion_1_0 standing alone is a resume point too",
       "[1 2] $ion_1_0 4 $ion_1_0x\n",
       {"fail: ion: unexpected rune '2' (offset 3)", "resume 6+6", "4",
        "{\"Text\":\"$ion_1_0x\",\"LocalSID\":-1,\"Source\":null}", kClean}},
      {"text: a local symbol table is gone after resuming",
       "$ion_symbol_table::{symbols:[\"t\"]} $10 ]\n$10\n",
       {"{\"Text\":\"t\",\"LocalSID\":10,\"Source\":null}",
        "fail: ion: unexpected rune ']' (offset 39)", "resume 41+2",
        "fail: ion: Symbol token not found for SID '10' in symbol table "
        "$ion_shared_symbol_table::{name:\"$ion\",version:1,symbols:[\"$ion\",\"$ion_1_0\","
        "\"$ion_symbol_table\",\"name\",\"version\",\"imports\",\"symbols\",\"max_id\","
        "\"$ion_shared_symbol_table\"]}",
        "end"}},
      {"text: the end of the stream inside a value",
       "1 [2, 3",
       {"1", "fail: ion: unexpected end of input (offset 7)", "end"}},
      {"text: the end of the stream right after the line of the failed value",
       "[2, 3\n",
       {"fail: ion: unexpected end of input (offset 6)", "end"}},
      {"text: a failure before a value (an open block comment) resumes after the last value",
       "1 /* 2\n",
       {"1", "fail: ion: unexpected end of input (offset 7)", "end"}},
      {"binary: the next version marker after the failed value",
       kMarker + bytes({0x21, 0x01, 0xB3, 0x21, 0x01, 0xF0}) + kMarker + bytes({0x21, 0x03}),
       {"1", "fail: ion: invalid tag byte 0xF0 (offset 9)", "resume 10+4", "3", kClean}},
      {"binary: a version marker inside a value cut short",
       kMarker + bytes({0xB8, 0x21, 0x02}) + kMarker + bytes({0x21, 0x03}),
       {"fail: ion: syntax error: invalid BVM in a container (offset 7)", "resume 7+3", "3",
        kClean}},
      {"binary: an unsupported version waits for one it can read",
       bytes({0xE0, 0x02, 0x00, 0xEA, 0x21, 0x05}) + kMarker + bytes({0x21, 0x07}),
       {"fail: ion: unsupported version 2.0 (offset 0)", "resume 6+6", "7", kClean}},
      {"binary: no version marker after the failure",
       kMarker + bytes({0x21, 0x01, 0xF0, 0x21, 0x02}),
       {"1", "fail: ion: invalid tag byte 0xF0 (offset 6)", "end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steps(c.input, SIZE_MAX), c.want) << c.name;
    EXPECT_EQ(steps(c.input, 1), c.want) << c.name << ", one byte at a time";
    EXPECT_EQ(steps(c.input, 3), c.want) << c.name << ", three bytes at a time";
    EXPECT_EQ(steps(c.input, SIZE_MAX, {}, Taken::kReused), c.want) << c.name << ", one step kept";
    EXPECT_EQ(steps(c.input, 1, {}, Taken::kReused), c.want)
        << c.name << ", one step kept, one byte at a time";
  }
}

TEST(StreamConverter, ReadFailureFinishesTheStream) {
  for (Taken taken : {Taken::kFresh, Taken::kReused})
    EXPECT_EQ(steps("1 2 ", SIZE_MAX, "read /dev/ttyS1: input/output error", taken),
              (V{"1", "2", "read: ion: i/o error: read /dev/ttyS1: input/output error"}));
  // A read that fails while the loop looks for the place to resume.
  EXPECT_EQ(steps(kMarker + bytes({0x21, 0x01, 0xF0, 0x21}), SIZE_MAX, "read x: broken"),
            (V{"1", "fail: ion: invalid tag byte 0xF0 (offset 6)",
               "read: ion: i/o error: read x: broken"}));
}

// A stream that fails on every line costs one failure and one resume step per line, and the
// search for each resume point starts where the failed value did, so the work stays bounded
// by the bytes however the failures fall; the values after the noise all arrive.
TEST(StreamConverter, NoiseOnEveryLineIsBoundedWork) {
  std::string noise;
  for (int i = 0; i < 2000; ++i)
    noise += i % 2 ? "]}\n" : "[1 2\n";
  V got = steps(noise + "7\n8\n", SIZE_MAX);
  ASSERT_EQ(got.size(), 2 * 2000 + 3u);
  EXPECT_EQ(V(got.end() - 3, got.end()), (V{"7", "8", kClean}));
}

// Values far longer than the replay history: the search for the resume point looks back at
// most half the history from where the reader failed, so a failure deep inside a long value
// resumes at the next line after that point.
TEST(StreamConverter, FailureDeepInsideALongValue) {
  std::string list = "[";
  for (int i = 0; i < 5000; ++i)
    list += "1,\n";
  list += "2 2]\n9\n";
  V got = steps(list, SIZE_MAX);
  V chunked = steps(list, 7);
  EXPECT_EQ(got, chunked);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].rfind("fail: ion: unexpected rune '2' (offset 15003)", 0), 0u) << got[0];
  EXPECT_EQ(V(got.end() - 2, got.end()), (V{"9", kClean}));
}

TEST(StreamConverter, ResumeLine) {
  EXPECT_EQ(convert::resumeLine(1234, 41),
            "Resynchronised the Ion stream at offset 1234 after skipping 41 bytes");
  EXPECT_EQ(convert::resumeLine(5, 1),
            "Resynchronised the Ion stream at offset 5 after skipping 1 byte");
}

} // namespace
