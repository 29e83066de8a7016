#include "ion/stream.h"

#include <algorithm>
#include <string_view>

#include "ion/source.h"

namespace ion {

namespace {

constexpr std::string_view kTextMarker = "$ion_1_0";

// How far before the reader's position a resynchronisation may look for the failed value's
// start: the replay input keeps this much behind the position in every case (it keeps
// kHistory bytes behind the newest, and a reader is never more than one buffer behind that).
constexpr uint64_t kLookBack = ReplayInput::kHistory - ByteSource::kCapacity;
static_assert(kLookBack >= 4096);

bool isIdentifierByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Finds the resume point of a text stream, fed one byte at a time from a place taken to be at
// the top level, outside any string or comment. It follows strings, quoted symbols and
// comments, so that a line feed inside a long string or a block comment is not taken for the
// end of a line; it does not follow containers, since a value cut short never closes its own
// and the line after it would then be lost.
class TextScan {
public:
  // Returns true when a resume point has been found, in at: after a line break, or at the $ of
  // a $ion_1_0 that stands on its own (decided at the byte after it).
  bool feed(uint8_t c, uint64_t offset, uint64_t& at) {
    switch (state_) {
    case State::kTop:
      return top(c, offset, at);
    case State::kSlash:
      if (c == '/') {
        state_ = State::kLineComment;
        return false;
      }
      if (c == '*') {
        state_ = State::kBlockComment;
        return false;
      }
      state_ = State::kTop;
      return top(c, offset, at);
    case State::kLineComment:
      if (c == '\n' || c == '\r')
        return lineBreak(offset, at);
      return false;
    case State::kBlockComment:
      if (c == '*')
        state_ = State::kBlockStar;
      return false;
    case State::kBlockStar:
      state_ = c == '/' ? State::kTop : c == '*' ? State::kBlockStar : State::kBlockComment;
      prevIdentifier_ = false;
      return false;
    case State::kShortString:
    case State::kQuotedSymbol:
      if (c == '\\') {
        escaped_ = state_;
        state_ = State::kEscape;
        return false;
      }
      // A line break cannot stand in these: the literal was cut short, and the line ends.
      if (c == '\n' || c == '\r')
        return lineBreak(offset, at);
      if (c == (state_ == State::kShortString ? '"' : '\'')) {
        state_ = State::kTop;
        prevIdentifier_ = false;
      }
      return false;
    case State::kQuote1: // after one ': a quoted symbol, or the start of '' or '''
      if (c == '\'') {
        state_ = State::kQuote2;
        return false;
      }
      state_ = State::kQuotedSymbol;
      return feed(c, offset, at);
    case State::kQuote2: // after '': the empty quoted symbol, or '''
      if (c == '\'') {
        state_ = State::kLongString;
        quotes_ = 0;
        return false;
      }
      state_ = State::kTop;
      prevIdentifier_ = false;
      return top(c, offset, at);
    case State::kLongString:
      if (c == '\\') {
        escaped_ = state_;
        state_ = State::kEscape;
        quotes_ = 0;
        return false;
      }
      quotes_ = c == '\'' ? quotes_ + 1 : 0;
      if (quotes_ == 3) {
        state_ = State::kTop;
        prevIdentifier_ = false;
      }
      return false;
    case State::kEscape:
      state_ = escaped_;
      return false;
    }
    return false;
  }

private:
  enum class State : uint8_t {
    kTop,
    kSlash,
    kLineComment,
    kBlockComment,
    kBlockStar,
    kShortString,
    kQuotedSymbol,
    kQuote1,
    kQuote2,
    kLongString,
    kEscape,
  };

  bool lineBreak(uint64_t offset, uint64_t& at) {
    at = offset + 1;
    return true;
  }

  bool top(uint8_t c, uint64_t offset, uint64_t& at) {
    if (marker_ == kTextMarker.size()) {
      marker_ = 0;
      if (!isIdentifierByte(c)) {
        at = offset - kTextMarker.size();
        return true;
      }
    }
    if (static_cast<char>(c) == kTextMarker[marker_] && (marker_ > 0 || !prevIdentifier_))
      ++marker_;
    else
      marker_ = static_cast<char>(c) == kTextMarker[0] && !prevIdentifier_ ? 1 : 0;
    prevIdentifier_ = isIdentifierByte(c);
    switch (c) {
    case '\n':
    case '\r':
      return lineBreak(offset, at);
    case '"':
      state_ = State::kShortString;
      break;
    case '\'':
      state_ = State::kQuote1;
      break;
    case '/':
      state_ = State::kSlash;
      break;
    default:
      break;
    }
    return false;
  }

  State state_ = State::kTop;
  State escaped_ = State::kTop; // the literal an escape stands in
  int quotes_ = 0;              // quotes in a row inside a long string
  size_t marker_ = 0;           // bytes of $ion_1_0 matched so far
  bool prevIdentifier_ = false; // the byte before could belong to an identifier
};

} // namespace

Stream::Stream(Input& input) : replay_(input) {
  auto source = std::make_unique<ByteSource>(replay_);
  source->ensure(4);
  binary_ = startsBinary(*source);
  reader_ = binary_ ? newBinaryReader(std::move(source)) : newTextReader(std::move(source));
}

uint64_t Stream::findResumePoint(uint64_t from, Resync& out) {
  TextScan text;
  uint32_t window = 0; // the last four bytes, binary only
  constexpr uint32_t kBinaryMarker = 0xE00100EA;
  uint64_t p = from;
  for (;;) {
    for (const uint64_t end = replay_.end(); p < end; ++p) {
      uint8_t c = replay_.at(p);
      if (binary_) {
        window = window << 8 | c;
        // The marker's first byte must lie beyond from, the failed value's start.
        if (window == kBinaryMarker && p >= from + 4) {
          out.outcome = Resync::Outcome::kResumed;
          return p - 3;
        }
      } else {
        uint64_t at;
        if (text.feed(c, p, at) && at > from) {
          out.outcome = Resync::Outcome::kResumed;
          return at;
        }
      }
    }
    switch (replay_.pull()) {
    case ReplayInput::Pull::kData:
      break;
    case ReplayInput::Pull::kEnd:
      out.outcome = Resync::Outcome::kEnd;
      return p;
    case ReplayInput::Pull::kFailed:
      out.outcome = Resync::Outcome::kReadFailed;
      out.failure.text = readFailureText(*replay_.failure());
      return p;
    }
  }
}

Stream::Resync Stream::resynchronise() {
  Resync out;
  const uint64_t failedAt = reader_->position();
  const uint64_t from =
      std::max({reader_->topLevelStart(), done_, failedAt > kLookBack ? failedAt - kLookBack : 0,
                replay_.historyStart()});
  const uint64_t at = findResumePoint(from, out);
  // A resume point at the very end of a stream that has ended resumes nothing.
  if (out.outcome == Resync::Outcome::kResumed && at == replay_.end() && replay_.ended())
    out.outcome = Resync::Outcome::kEnd;
  // The failed reader goes whatever came of the search: it cannot read on.
  reader_.reset();
  replay_.rewind(at);
  auto source = std::make_unique<ByteSource>(replay_, at);
  reader_ = binary_ ? newBinaryReader(std::move(source)) : newTextReader(std::move(source));
  done_ = at;
  if (out.outcome == Resync::Outcome::kResumed) {
    out.offset = at;
    out.skipped = at - from;
  }
  return out;
}

} // namespace ion
