// When the text reader hands out a top-level value, and what it does after the end or a
// failure. The pipe tests write the stream piece by piece from the test thread while a reader
// thread reports each complete value through a queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "base/queue.h"
#include "ion_text/dump.h"

namespace {

using namespace std::chrono_literals;

// Waits at most `limit` for an item; nullopt when none came.
std::optional<std::string> takeWithin(base::Queue<std::string>& q,
                                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto item = q.tryTake())
      return item;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

struct Step {
  std::string write; // bytes written to the pipe; the writer is closed after the last step
  std::vector<std::string> values; // what must arrive after this step, in order
};

// Runs the steps against a reader thread over a real pipe. After each step the expected values
// must arrive (bounded wait), and then nothing more may arrive for a while: the reader must be
// blocked on the pipe rather than have handed out a value it could not know was complete.
void runPipe(const std::vector<Step>& steps) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Queue<std::string> seen(64);
  std::atomic<bool> readerDone{false};
  bool writerOpen = true;
  std::thread reader([&] {
    ion::FdInput in(fds[0], "pipe");
    auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
    while (r->next()) {
      std::string v;
      if (!iontest::dumpValue(*r, v))
        break;
      seen.put(v);
    }
    seen.put(r->failure() ? "!" + r->failure()->text : "end");
    readerDone.store(true);
  });
  // A failing ASSERT below returns with the reader still running, and a joinable thread's
  // destructor would end the process instead of reporting the failure. So on that path: end
  // the stream, take what the reader still hands out (it must never wait on a full queue) and
  // join it. The normal path joins below and leaves this nothing to do.
  struct StopReaderOnEarlyReturn {
    std::function<void()> stop;
    ~StopReaderOnEarlyReturn() { stop(); }
  } stopReader{[&] {
    if (!reader.joinable())
      return;
    if (writerOpen)
      close(fds[1]);
    while (!readerDone.load())
      (void)takeWithin(seen, 10ms); // only draining: the test has failed already
    reader.join();
    close(fds[0]);
  }};
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    ASSERT_EQ(write(fds[1], s.write.data(), s.write.size()), ssize_t(s.write.size()));
    if (i + 1 == steps.size()) {
      close(fds[1]);
      writerOpen = false;
    }
    for (const auto& want : s.values) {
      auto got = takeWithin(seen, 10s);
      ASSERT_TRUE(got.has_value()) << "step " << i << " waits for " << want;
      EXPECT_EQ(*got, want) << "step " << i;
    }
    if (i + 1 < steps.size()) {
      auto extra = takeWithin(seen, 100ms);
      EXPECT_FALSE(extra.has_value()) << "step " << i << " handed out " << extra.value_or("");
    }
  }
  reader.join();
  close(fds[0]);
  EXPECT_FALSE(takeWithin(seen, 0ms).has_value());
}

TEST(TextCompletion, NumbersComeAtTheNextCharacter) {
  runPipe({{"1 2 3\n", {"1", "2", "3"}}, {"", {"end"}}});
  runPipe(
      {{"42", {}}, {"0", {}}, {"]", {"420", "!ion: unexpected rune ']' (offset 3)"}}, {"", {}}});
  runPipe({{"2007-01-01T", {}}, {"[", {"ts"}}, {"]", {"[]", "end"}}});
}

TEST(TextCompletion, SymbolsWaitPastWhiteSpaceAndComments) {
  runPipe({{"abc", {}}, {" \n// c\n", {}}, {"", {"'abc'#-1", "end"}}});
  runPipe({{"abc /* c */", {}}, {":", {}}, {":d e", {"'d'#-1"}}, {"", {"'e'#-1", "end"}}});
  runPipe({{"true", {}}, {" ", {}}, {"[", {"true"}}, {"]", {"[]", "end"}}});
  runPipe({{"'q'", {}}, {" 1", {"'q'#-1"}}, {" ", {"1"}}, {"", {"end"}}});
}

TEST(TextCompletion, LongStringsWaitForWhatFollows) {
  runPipe({{"'''a'''", {}},
           {" ", {}},
           {"''", {}},
           {"'b''' ", {}},
           {"x", {"\"ab\""}},
           {"", {"'x'#-1", "end"}}});
}

TEST(TextCompletion, DelimitedValuesComeAtTheirClosingCharacter) {
  runPipe({{"\"s\"", {"\"s\""}},
           {"{{aGk=}}", {"b\"hi\""}},
           {"{{\"c\"}}", {"c\"c\""}},
           {"[1, {a: (b)}]", {"[1,{a#-1:('b'#-1)}]"}},
           {"", {"end"}}});
}

TEST(TextCompletion, ReaderReadsNoFurtherThanItNeeds) {
  ion::MemoryInput in("1 2 3", 1);
  auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
  ASSERT_TRUE(r->next());
  EXPECT_EQ(in.delivered(), 2u); // the number and the one character that ends it
  ASSERT_TRUE(r->next());
  EXPECT_EQ(in.delivered(), 4u);
}

// After a failure or the clean end, every later next() gives the same outcome at once, without
// reading more input.
TEST(TextReaderTerminal, OutcomeRepeatsWithoutReading) {
  struct Case {
    std::string input;
    std::string failText; // read failure after the input
    std::string failure;  // "" for a clean end
  };
  const std::vector<Case> cases = {
      {"1 ", "", ""},
      {"", "", ""},
      {"1 [", "", "ion: unexpected end of input (offset 3)"},
      {"1 ) 2 3", "", "ion: unexpected rune ')' (offset 2)"},
      {"1 ", "read /dev/pts/3: input/output error",
       "ion: i/o error: read /dev/pts/3: input/output error"},
      {"[1, ", "read /dev/pts/3: input/output error",
       "ion: i/o error: read /dev/pts/3: input/output error"},
  };
  for (const auto& c : cases) {
    ion::MemoryInput in(c.input, 1, c.failText);
    auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
    std::string got = iontest::dumpStream(*r);
    (void)got;
    size_t delivered = in.delivered();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(r->next()) << c.input;
      if (c.failure.empty()) {
        EXPECT_EQ(r->failure(), nullptr) << c.input;
      } else {
        ASSERT_NE(r->failure(), nullptr) << c.input;
        EXPECT_EQ(r->failure()->text, c.failure) << c.input;
      }
    }
    EXPECT_EQ(in.delivered(), delivered) << c.input;
  }
}

TEST(TextReaderTerminal, FailureInsideAContainerIsReportedByStepOut) {
  ion::MemoryInput in("[1, 2, {a: ?}] 3");
  auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
  ASSERT_TRUE(r->next());
  ASSERT_TRUE(r->stepIn());
  ASSERT_TRUE(r->next());
  EXPECT_FALSE(r->stepOut()); // skipping the rest meets the fault
  ASSERT_NE(r->failure(), nullptr);
  EXPECT_EQ(r->failure()->text, "ion: unexpected rune '?' (offset 11)");
  EXPECT_FALSE(r->next());
  ion::Int v;
  EXPECT_FALSE(r->readInt(v));
}

} // namespace
