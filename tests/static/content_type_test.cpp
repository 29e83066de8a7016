// The content-type table (built-in entries, the host files' order and precedence) and the 51
// sniffing rules, each shown by data that it alone should catch.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "static/content_type.h"

namespace staticfiles {
namespace {

using namespace std::string_literals;

// Each case gives sniffContentType raw bytes and compares the full type string, charset included.
// Literals holding zero bytes use the s suffix so the std::string keeps every byte rather than
// ending at the first zero. The cases follow the rules in order, and each input is meant to be
// caught by one rule alone.
TEST(SniffTest, EveryRuleInOrder) {
  // data holds arbitrary bytes; type must match the returned string exactly.
  struct Case {
    std::string data, type;
  } cases[] = {
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"\t\n <!doctype html ", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HeAd>", "text/html; charset=utf-8"},
      {"<script ", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},   // needs one byte after the tag
      {"<brand>", "text/plain; charset=utf-8"}, // the tag must end with " " or ">"
      {"<!--x", "text/plain; charset=utf-8"},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"}, // the xml mask keeps case
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"}, // exact rules start at byte 0
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE h"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00mp41isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x10"
       "ftypisommp42"s,
       "application/octet-stream"}, // at 12 only
      {"\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"}, // box > data
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01"s,
       "application/wasm"},
      {"hello, world\n\x1B[0m", "text/plain; charset=utf-8"}, // ESC (1B) is allowed
      {"", "text/plain; charset=utf-8"},
      {" \t\r\n\f", "text/plain; charset=utf-8"},
      {"abc\x01", "application/octet-stream"},
      {"\x00"s, "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"}, // beyond 512 bytes
  };
  // EXPECT rather than ASSERT lets every case run after a failure, and PrintToString prints the
  // input with escapes so binary inputs can be told apart.
  for (const Case& c : cases)
    EXPECT_EQ(sniffContentType(c.data), c.type) << testing::PrintToString(c.data);
}

// Each test gets its own temporary directory, where it writes the host files it hands to
// newTypeTable.
class TypeTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/ionrelay-mime-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  // remove_all deletes the directory along with every file the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

// With no host files only the built-in entries answer. Lookup ignores case, and an unknown
// extension, an empty one or a bare dot all give the empty string.
TEST_F(TypeTableTest, BuiltInEntriesAloneAndLowerCaseLookup) {
  // The first list names globs files and the second names mime.types files, the same way the tests
  // below use them.
  TypeTable t = newTypeTable({}, {});
  EXPECT_EQ(t.find(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.find(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(t.find(".Mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.find(".wasm"), "application/wasm");
  EXPECT_EQ(t.find(".txt"), "");
  EXPECT_EQ(t.find(""), "");
  EXPECT_EQ(t.find("."), "");
}

TEST_F(TypeTableTest, FirstGlobsFileThatOpensAloneAndItsFirstLinesWin) {
  std::string globs = file("globs2", "# comment:x/y:*.cmt\n"
                                     "50:text/x-first:*.dup\n"
                                     "40:text/x-second:*.dup\n"
                                     "50:text/plain:*.css\n" // built-in kept
                                     "50:application/x-up:*.UP\n"
                                     "50:text/x-q:*.q?\n"     // a glob, not an extension
                                     "50:text/x-star:*.a*b\n" // idem
                                     "50:text/x-name:Makefile\n"
                                     "50:text/x-set; charset=latin1:*.set\n"
                                     "50:nonsense:*.bad\n"
                                     "50:application/x-flags:*.flg:cs\n");
  // This file is offered both as a third globs candidate and as a mime.types file. Neither should
  // be read, because an earlier globs file opens.
  std::string types = file("mime.types", "text/x-never nev dup\n");
  // The missing path is skipped, so the globs file is the first one that opens.
  TypeTable t = newTypeTable({dir + "/missing", globs, types}, {types});
  // Of two lines for one extension the first wins, whatever their weights. A text type with no
  // parameters gets charset=utf-8 appended.
  EXPECT_EQ(t.find(".dup"), "text/x-first; charset=utf-8");
  // A globs line does not replace a built-in entry.
  EXPECT_EQ(t.find(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.find(".UP"), "application/x-up");
  // The pattern's case does not matter either, since the lookup is lowercased.
  EXPECT_EQ(t.find(".up"), "application/x-up");
  // A pattern with ? or * after the dot is a glob, not an extension, so nothing is stored under
  // it.
  EXPECT_EQ(t.find(".q?"), "");
  EXPECT_EQ(t.find(".a*b"), "");
  // A type given with its own parameters keeps them and gets no utf-8 charset.
  EXPECT_EQ(t.find(".set"), "text/x-set; charset=latin1");
  // A type with no slash is dropped.
  EXPECT_EQ(t.find(".bad"), "");
  // A trailing flags field after the pattern still leaves the line valid.
  EXPECT_EQ(t.find(".flg"), "application/x-flags");
  EXPECT_EQ(t.find(".nev"), "") << "a second globs file or mime.types must not be read";
}

// When no globs file opens, every mime.types file that opens is read in list order. A later file
// overrides an earlier one for the same extension, and these entries replace built-ins.
TEST_F(TypeTableTest, MimeTypesFilesOnlyWithoutGlobsAndLaterOnesWin) {
  std::string a = file("a.types", "# a comment line\n"
                                  "text/x-a\taaa shared # trailing comment ext\n"
                                  "application/x-js js\n"
                                  "lonelytype\n");
  std::string b = file("b.types", "text/x-b shared\n");
  // Absent files in either list are skipped without error.
  TypeTable t = newTypeTable({dir + "/none1", dir + "/none2"}, {a, dir + "/absent", b});
  EXPECT_EQ(t.find(".aaa"), "text/x-a; charset=utf-8");
  EXPECT_EQ(t.find(".shared"), "text/x-b; charset=utf-8");
  EXPECT_EQ(t.find(".js"), "application/x-js") << "mime.types replaces built-in entries";
  // Words after # on a line are a comment, not extensions.
  EXPECT_EQ(t.find(".ext"), "");
  // A full comment line adds nothing. The type on a line with no extensions is never found.
  EXPECT_EQ(t.find(".comment"), "");
}

// The extension runs from the last dot, dot included. A name that starts with its only dot is all
// extension, and a trailing dot gives ".".
TEST(ExtensionTest, FromTheLastDot) {
  EXPECT_EQ(extensionOf("a.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf("noext"), "");
  EXPECT_EQ(extensionOf(".bashrc"), ".bashrc");
  EXPECT_EQ(extensionOf("trail."), ".");
}

// typeByExtension reads a process-wide table built from the host's files. Four threads look it up
// at once, and each must still see the built-in answers.
TEST(ProcessTableTest, HostTableKeepsBuiltInsAndIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  // The counter is atomic because several threads may increment it at the same moment.
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (typeByExtension(".js") != "text/javascript; charset=utf-8" ||
          typeByExtension(".HTML") != "text/html; charset=utf-8")
        ++wrong;
    });
  // All threads are joined before the count is read, so every increment has happened.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace staticfiles
