// The Ion test corpus (ion-tests/iontestdata) through the gateway's whole conversion loop
// (convert::StreamConverter), which resumes after failures. Every good file converts to its
// end, every bad file fails at least once and still ends, each group of equivalent values
// renders alike, and every message is compact JSON. Files that the
// gateway's rules treat differently are listed below with the reason.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/stream.h"
#include "ion/input.h"
#include "json_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(IONRELAY_ION_TESTS_DIR);

// Good files that fail here, each with its reason (paths relative to iontestdata).
const std::map<std::string, std::string> kGoodButFails = {
    {"good/subfieldVarInt.ion",
     "a decimal of 8191 digits, past the reader's bound of 4096 digits per number"},
    {"good/subfieldVarUInt32bit.ion",
     "its local table reaches symbol ID 2147483648, past the bound of 2^31 - 1"},
    {"good/utf16.ion", "UTF-16 with a byte-order mark: Ion text is read as UTF-8 only"},
    {"good/utf32.ion", "UTF-32 with a byte-order mark: Ion text is read as UTF-8 only"},
};

// Bad files that convert here, each with its reason.
const std::map<std::string, std::string> kBadButConverts = {};

// Equivalence files whose groups do not all render alike, each with its reason.
// (Timestamps need no entry: they all render {} and so agree trivially.)
const std::map<std::string, std::string> kEquivsThatDiffer = {
    {"good/equivs/localSymbolTableAppend.ion",
     "LocalSID is the ID in the table in force: -1 for quoted text, the local ID otherwise"},
    {"good/equivs/localSymbolTableNullSlots.ion",
     "LocalSID is the ID in the table in force, which differs between the documents"},
    {"good/equivs/localSymbolTables.ion",
     "LocalSID is the ID in the table in force, which differs between the documents"},
    {"good/equivs/nonIVMNoOps.ion",
     "LocalSID is the ID in the table in force: -1 for quoted text, the local ID otherwise"},
    {"good/equivs/structsFieldsRepeatedNames.ion",
     "Ion compares repeated field names as a multiset; a map keeps the last value of a name"},
};

// Files whose outcome changes when the input arrives one byte per read, each with its reason.
const std::map<std::string, std::string> kChunkingFaults = {};

struct Outcome {
  std::vector<std::string> messages; // JSON texts, or "render: " and the failure text
  std::vector<std::string> failures; // each decode failure's text and each resume point
  std::string end;                   // how the stream ended
  // Ended cleanly, and no value failed to decode.
  bool clean() const { return failures.empty() && end == convert::kNoInputText; }
};

// The stream through the gateway's own conversion loop, which goes on after failures.
Outcome convertStream(std::string bytes, size_t chunk) {
  Outcome out;
  size_t budget = 2 * bytes.size() + 8; // each step but a failure's moves on by a byte
  ion::MemoryInput input(std::move(bytes), chunk);
  convert::StreamConverter converter(input);
  for (size_t i = 0; i < budget; ++i) {
    convert::Step step = converter.next();
    using Kind = convert::Step::Kind;
    switch (step.kind) {
    case Kind::kMessage:
      out.messages.push_back(step.message);
      break;
    case Kind::kRenderFailed:
      out.messages.push_back("render: " + step.failure.text);
      break;
    case Kind::kSkipped:
    case Kind::kFailed:
    case Kind::kReadFailed:
      out.failures.push_back(step.failure.text);
      break;
    case Kind::kResumed:
      out.failures.push_back(convert::resumeLine(step.offset, step.skipped));
      break;
    case Kind::kEnd:
      break;
    }
    if (step.finished()) {
      out.end = step.kind == Kind::kEnd ? step.failure.text : "read failed";
      return out;
    }
  }
  out.end = "the stream never ended";
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> filesUnder(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kCorpus / dir)) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".ion" || ext == ".10n"))
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string corpusName(const fs::path& p) {
  return fs::relative(p, kCorpus).generic_string();
}

bool isRenderFailure(const std::string& m) {
  return m.rfind("render: ", 0) == 0;
}

bool isNonFiniteFailure(const std::string& m) {
  return m == "render: json: unsupported value: NaN" ||
         m == "render: json: unsupported value: +Inf" ||
         m == "render: json: unsupported value: -Inf";
}

TEST(Conformance, CorpusIsPresent) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << kCorpus;
  EXPECT_GT(filesUnder("good").size(), 100u);
  EXPECT_GT(filesUnder("bad").size(), 100u);
}

TEST(Conformance, GoodFilesConvertToTheEnd) {
  for (const fs::path& p : filesUnder("good")) {
    std::string name = corpusName(p);
    Outcome o = convertStream(readFile(p), SIZE_MAX);
    bool listed = kGoodButFails.count(name) > 0;
    bool clean = o.clean();
    EXPECT_NE(o.end, "the stream never ended") << name;
    if (listed) {
      EXPECT_FALSE(clean) << name << " is listed as failing but converts; drop it from the list";
      continue;
    }
    EXPECT_TRUE(clean) << name << ": " << (o.failures.empty() ? o.end : o.failures[0]);
    for (const std::string& m : o.messages) {
      if (isRenderFailure(m)) {
        EXPECT_TRUE(isNonFiniteFailure(m)) << name << ": " << m;
      } else {
        EXPECT_TRUE(jsoncheck::isCompactJson(m)) << name << ": " << m;
      }
    }
  }
}

TEST(Conformance, BadFilesFail) {
  for (const fs::path& p : filesUnder("bad")) {
    std::string name = corpusName(p);
    Outcome o = convertStream(readFile(p), SIZE_MAX);
    bool clean = o.clean();
    EXPECT_NE(o.end, "the stream never ended") << name;
    if (kBadButConverts.count(name)) {
      EXPECT_TRUE(clean) << name << " is listed as converting but fails: " << o.failures[0];
      continue;
    }
    EXPECT_FALSE(clean) << name << " converts: "
                        << (o.messages.empty() ? std::string("(no values)") : o.messages[0]);
    for (const std::string& m : o.messages) {
      if (!isRenderFailure(m)) {
        EXPECT_TRUE(jsoncheck::isCompactJson(m)) << name << ": " << m;
      }
    }
  }
}

// The reader waits for bytes only when it needs them, so how the input is cut up must not
// change a single message or failure.
TEST(Conformance, ByteAtATimeGivesTheSameOutcome) {
  for (const char* dir : {"good", "bad"}) {
    for (const fs::path& p : filesUnder(dir)) {
      std::string bytes = readFile(p);
      Outcome whole = convertStream(bytes, SIZE_MAX);
      Outcome bytewise = convertStream(bytes, 1);
      bool same = whole.messages == bytewise.messages && whole.failures == bytewise.failures &&
                  whole.end == bytewise.end;
      if (kChunkingFaults.count(corpusName(p))) {
        EXPECT_FALSE(same) << corpusName(p) << " is listed but now agrees; drop it from the list";
        continue;
      }
      EXPECT_EQ(whole.messages, bytewise.messages) << corpusName(p);
      EXPECT_EQ(whole.failures, bytewise.failures) << corpusName(p);
      EXPECT_EQ(whole.end, bytewise.end) << corpusName(p);
    }
  }
}

// The text of a JSON string as the renderer writes it (escapes of the BMP only).
std::string unquote(std::string_view json) {
  std::string out;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    char c = json[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = json[++i];
    switch (e) {
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      unsigned cp = std::stoul(std::string(json.substr(i + 1, 4)), nullptr, 16);
      i += 4;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      break;
    }
    default:
      out += e;
    }
  }
  return out;
}

// Each top-level list or sexp of an equivalence file is a group of equivalent values. In the
// files that hold embedded documents, a group of strings is a group of whole Ion streams.
TEST(Conformance, EquivalentValuesRenderAlike) {
  for (const fs::path& p : filesUnder("good/equivs")) {
    std::string name = corpusName(p);
    std::string bytes = readFile(p);
    bool embedded = bytes.find("embedded_documents") != std::string::npos;
    Outcome o = convertStream(bytes, SIZE_MAX);
    if (!o.clean())
      continue; // reported by GoodFilesConvertToTheEnd
    bool differs = false;
    std::string detail;
    for (const std::string& group : o.messages) {
      if (isRenderFailure(group) || group == "null")
        continue; // a NaN member fails the whole group; an empty group has nothing to compare
      std::vector<std::string_view> members;
      ASSERT_TRUE(jsoncheck::Checker(group).run(&members)) << name << ": " << group;
      std::vector<std::string> rendered;
      for (std::string_view m : members) {
        if (embedded && !m.empty() && m[0] == '"') {
          Outcome doc = convertStream(unquote(m), SIZE_MAX);
          std::string all = doc.end;
          for (const std::string& f : doc.failures)
            all += "\n" + f;
          for (const std::string& v : doc.messages)
            all += "\n" + v;
          rendered.push_back(all);
        } else {
          rendered.emplace_back(m);
        }
      }
      for (const std::string& r : rendered)
        if (r != rendered[0]) {
          differs = true;
          detail = rendered[0] + "  vs  " + r;
        }
    }
    auto listed = kEquivsThatDiffer.find(name);
    if (listed != kEquivsThatDiffer.end())
      EXPECT_TRUE(differs) << name << " is listed as differing but renders alike";
    else
      EXPECT_FALSE(differs) << name << ": " << detail;
  }
}

} // namespace
