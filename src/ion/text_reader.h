// TextReader: the Ion 1.0 text reader, declared here so that a caller that knows it holds one
// (the converter's decoder) calls it directly and its accessors inline into the caller's loop.
// Owns the stream position, the open containers, the symbol table in force, the current value
// and the failure state; may call base and the rest of ion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ion/limits.h"
#include "ion/reader.h"
#include "ion/text_lex.h"

namespace ion {

namespace text {

// Copies an integer. Its digits (empty for any integer that fits 64 bits) are copied only when
// either side has some: the string's assignment is a call out of line even for two empty ones.
inline void copyInt(Int& out, const Int& in) {
  out.negative = in.negative;
  out.magnitude = in.magnitude;
  if (!in.digits.empty() || !out.digits.empty())
    out.digits = in.digits;
}

// What peeking finds at the end of the stream (or after a failed read).
inline constexpr int kEnd = -1;

// How a quoted literal is delimited and which raw bytes it may hold.
enum class Lit : uint8_t { kShortString, kLongString, kQuotedSymbol, kShortClob, kLongClob };

} // namespace text

class TextReader final : public Reader {
public:
  explicit TextReader(std::unique_ptr<ByteSource> source) : src_(std::move(source)) {
    buf_ = src_->data();
    lim_ = src_->size();
    frames_.reserve(kMaxDepth + 1);
  }

  bool next() override;
  const base::Error* failure() const override { return failed_ ? &failure_ : nullptr; }

  // A name that is an identifier whole in the buffer is kept there as a view until someone
  // asks for its FieldName or the buffer is about to move (keepFieldName()).
  const FieldName& fieldName() const override {
    if (nameInBuffer_)
      keepFieldName();
    return field_;
  }
  std::optional<std::string_view> fieldText() const override {
    if (nameInBuffer_)
      return nameText_;
    return textOf(field_);
  }

  bool readBool(bool& out) override {
    if (!expect(Type::kBool))
      return false;
    out = bool_;
    return true;
  }
  bool readInt(Int& out) override {
    if (!expect(Type::kInt))
      return false;
    text::copyInt(out, int_);
    return true;
  }
  bool readFloat(double& out) override {
    if (!expect(Type::kFloat))
      return false;
    out = float_;
    return true;
  }
  bool readDecimal(Decimal& out) override {
    if (!expect(Type::kDecimal))
      return false;
    text::copyInt(out.coefficient, dec_.coefficient);
    out.exponent = dec_.exponent;
    return true;
  }
  bool readTimestamp() override { return expect(Type::kTimestamp); }
  bool readSymbol(Symbol& out) override {
    SymbolView symbol;
    if (!readSymbolView(symbol, out))
      return false;
    if (symbol.text)
      out.text = *symbol.text;
    else
      out.text.reset();
    out.sid = symbol.sid;
    return true;
  }
  // The symbol's text was read into str_ by next().
  bool readSymbolView(SymbolView& out, Symbol&) override {
    if (!expect(Type::kSymbol))
      return false;
    out.text = symHasText_ ? std::optional<std::string_view>(str_) : std::nullopt;
    out.sid = symSid_;
    return true;
  }
  bool readBytes(std::string& out) override {
    std::string_view bytes;
    if (!readBytesView(bytes, out))
      return false;
    out.assign(bytes);
    return true;
  }
  // The bytes were read into str_ by next(), escapes resolved, so the view is always of str_.
  bool readBytesView(std::string_view& out, std::string&) override {
    if (failed_ || !haveValue_ || isNull_ ||
        (type_ != Type::kString && type_ != Type::kClob && type_ != Type::kBlob))
      return misuse("readBytes");
    out = str_;
    return true;
  }

  bool stepIn() override;
  bool stepOut() override;
  size_t depth() const override { return frames_.size(); }
  const SymbolTable& symbols() const override { return table_; }
  uint64_t position() const override { return pos(); }
  uint64_t topLevelStart() const override { return valueStart_; }

private:
  struct Frame {
    Type type;
    char close;
    bool sawValue = false;
    bool ended = false; // the closing character is next in the stream
  };

  // ---- failures ----
  bool fail(std::string text) {
    if (!failed_) {
      failed_ = true;
      failure_.text = std::move(text);
    }
    return false;
  }
  std::string at(uint64_t offset) const { return " (offset " + std::to_string(offset) + ")"; }
  bool failSyntax(const std::string& message, uint64_t offset) {
    return fail("ion: syntax error: " + message + at(offset));
  }
  // The end of the stream (or a failed read, already recorded) where more was needed.
  bool failEnd() {
    if (failed_)
      return false;
    return fail("ion: unexpected end of input" + at(pos()));
  }
  // The character at the current position cannot stand here.
  bool failRune() { return failRuneAt(0); }
  bool failRuneAt(size_t k) {
    int c = peekAt(k);
    if (c == text::kEnd)
      return failEnd();
    uint8_t bytes[4] = {static_cast<uint8_t>(c), 0, 0, 0};
    size_t n = 1;
    if (c >= 0x80) {
      size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      for (; n < want; ++n) {
        int d = peekAt(k + n);
        if (d < 0)
          break;
        bytes[n] = static_cast<uint8_t>(d);
      }
    }
    uint64_t offset = pos() + k;
    return fail("ion: unexpected rune " + text::quoteRune(bytes, n) + at(offset));
  }
  // Out of line and cold: the accessors check for misuse at every call, and building the
  // text in place would make each of them save registers and set up a frame first.
  __attribute__((noinline, cold)) bool misuse(const char* what) {
    if (failed_)
      return false;
    return fail(std::string("ion: ") + what + " called on a value of another type");
  }
  bool expect(Type t) {
    if (failed_ || !haveValue_ || isNull_ || type_ != t)
      return misuse("value accessor");
    return true;
  }

  // ---- input ----
  uint64_t pos() const { return src_->offset() + cur_; }
  // The byte k places ahead of the position, or text::kEnd at the end of the stream or after a
  // failed read (failed_ then tells them apart). Reads only when the byte is not buffered.
  int peekAt(size_t k) {
    if (cur_ + k < lim_)
      return buf_[cur_ + k];
    return peekSlow(k);
  }
  int peek() { return cur_ < lim_ ? buf_[cur_] : peekSlow(0); }
  int peekSlow(size_t k) {
    if (failed_)
      return text::kEnd;
    if (nameInBuffer_)
      keepFieldName(); // the buffer's bytes are about to move
    for (;;) {
      src_->consume(cur_);
      cur_ = 0;
      buf_ = src_->data();
      lim_ = src_->size();
      if (k < lim_)
        return buf_[k];
      if (inValue_ && src_->offset() - valueStart_ > kMaxValueBytes) {
        fail("ion: value longer than " + std::to_string(kMaxValueBytes) + " bytes" +
             at(src_->offset()));
        return text::kEnd;
      }
      ByteSource::Fill f = src_->fill();
      buf_ = src_->data();
      lim_ = src_->size();
      if (f == ByteSource::Fill::kEnd)
        return k < lim_ ? buf_[k] : text::kEnd;
      if (f == ByteSource::Fill::kFailed) {
        fail(readFailureText(src_->failure()));
        return text::kEnd;
      }
    }
  }

  // Skips white space and comments; returns the next byte (not consumed) or text::kEnd. A comment
  // cut off by the end of the stream fails (failed_ set).
  // Between tokens there is mostly nothing or one space, so those two cases are decided here,
  // inline, and only longer runs, comments and the buffer's end go the long way. The 0 after
  // the buffer's bytes is in kSkip, so one look at the class also stops at the buffer's end
  // (a 0 of the stream takes the long way too, which returns it).
  int skipWs() {
    const size_t i = cur_;
    int c = buf_[i];
    if (!(text::kCharClass[c] & text::kSkip))
      return c;
    if (c == ' ') {
      c = buf_[i + 1];
      if (!(text::kCharClass[c] & text::kSkip)) {
        cur_ = i + 1;
        return c;
      }
    }
    return skipWsSlow();
  }
  int skipWsSlow();
  // Where the identifier at the position (its first byte already checked) ends: at a byte
  // that cannot continue it, or at lim_ by the 0 after the buffer's bytes (a refill may then
  // show more of it).
  size_t identifierEnd() const {
    size_t i = cur_ + 1;
    while (text::kCharClass[buf_[i]] & text::kIdChar)
      ++i;
    return i;
  }
  // Appends bytes of class cls from the position to out.
  void scanRun(std::string& out, uint8_t cls);

  // ---- values ----
  bool nextTop();
  bool nextInner();
  __attribute__((noinline, cold)) bool tooManyValues();
  __attribute__((noinline, cold)) bool tooDeep();
  bool readFieldName(int c);
  bool readFieldNameGeneral(int c);
  // Makes field_ from the name kept as a view in the buffer: its text and the lowest ID with
  // that text, as for any identifier that names a field.
  void keepFieldName() const;
  // Reads the value (and its annotations) starting with c, the byte at the position.
  // Numbers and containers, most of a sensor's values, are told apart here; the rest (and
  // anything annotated) goes to readOtherValue(). A '-' whose digit is not in the buffer yet
  // is left to readOtherValue() too, which refills to look.
  bool readValue(int c, Type context) {
    annotated_ = false;
    firstAnnotationIsLst_ = false;
    containerPending_ = false;
    symbolForm_ = false;
    if (text::isDecimalDigit(static_cast<char>(c)) ||
        (c == '-' && text::isDecimalDigit(static_cast<char>(buf_[cur_ + 1]))))
      return readNumber();
    if (c == '[' || (c == '{' && cur_ + 1 < lim_ && buf_[cur_ + 1] != '{')) {
      ++cur_;
      setScalar(c == '[' ? Type::kList : Type::kStruct);
      containerPending_ = true;
      return true;
    }
    return readOtherValue(c, context);
  }
  bool readOtherValue(int c, Type context);
  bool readShortString();
  bool readQuotedValue(bool& annotation);
  bool readContainerOrLob(int c);
  bool readUnquotedValue(int c, bool inSexp, bool& annotation);
  bool readOperatorSymbol(bool inSexp);
  bool readIdentifierValue(bool& annotation);
  bool readNumber();
  bool readLiteral(text::Lit kind, std::string& out);
  bool readEscape(text::Lit kind, std::string& out);
  bool readHexEscape(text::Lit kind, std::string& out);
  bool readUnicodeEscape(int u, uint64_t start, std::string& out);
  bool failBadEscape(int c, uint64_t start);
  bool readHex(size_t count, uint32_t& out);
  bool readStrings(text::Lit kind, std::string& out);
  bool readLob();
  bool readBlob();
  bool checkLobBound(const std::string& s) {
    if (s.size() <= kMaxLobBytes)
      return true;
    return fail("ion: string or lob longer than " + std::to_string(kMaxLobBytes) + " bytes" +
                at(pos()));
  }
  // After a symbol: skips white space and comments and, if "::" follows, consumes it and
  // reports an annotation. Lookahead that decides whether a symbol is complete.
  bool annotationFollows(bool& yes);
  bool resolve(int64_t sid, std::string& text, bool& hasText);
  int64_t findSid(std::string_view t) const {
    // Without a local table only the system symbols have IDs; most sensor words start with
    // none of their first letters, which saves a hash lookup per symbol.
    if (!table_.isLocal()) {
      if (t.empty())
        return -1;
      switch (t[0]) {
      case '$':
      case 'n':
      case 'v':
      case 'i':
      case 's':
      case 'm':
        break;
      default:
        return -1;
      }
    }
    return table_.find(t);
  }
  void setScalar(Type t) {
    type_ = t;
    isNull_ = false;
    haveValue_ = true;
    containerPending_ = false;
  }
  // Skips a container that next() opened and nobody entered, checking all of it.
  bool skipPendingContainer() { return stepIn() && stepOut(); }

  std::unique_ptr<ByteSource> src_;
  const uint8_t* buf_ = nullptr;
  size_t cur_ = 0; // position in buf_; bytes before it are consumed but not yet dropped
  size_t lim_ = 0;

  SymbolTable table_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  bool ended_ = false;
  base::Error failure_;

  bool inValue_ = false;
  uint64_t valueStart_ = 0;
  size_t valueCount_ = 0;

  // The current value.
  bool haveValue_ = false;
  bool containerPending_ = false; // a container was opened by next() and not stepped into
  bool bool_ = false;
  Int int_;
  Decimal dec_;
  double float_ = 0;
  std::string str_; // string/lob bytes, or the symbol's text
  bool symHasText_ = false;
  int64_t symSid_ = -1;
  bool annotated_ = false;
  bool firstAnnotationIsLst_ = false;
  bool symbolForm_ = false; // the symbol was written as a bare identifier (not quoted, not $n)
  std::string annot_;
  std::string tok_;
  // The current field's name: in field_, or while nameInBuffer_ in the buffer at nameText_
  // and field_ not made yet. Both are made lazily by the const accessors, hence mutable.
  mutable FieldName field_;
  mutable bool nameInBuffer_ = false;
  std::string_view nameText_;
};

// Forced inline, with the loop inside a container and stepIn below: the decoder's loop calls
// them at every value and GCC would not inline them on its own. Calls through ion::Reader
// take the copy out of line.
__attribute__((always_inline)) inline bool TextReader::next() {
  if (failed_ || ended_)
    return false;
  if (frames_.empty())
    return nextTop();
  return nextInner();
}

__attribute__((always_inline)) inline bool TextReader::nextInner() {
  Frame& f = frames_.back();
  if (f.ended)
    return false;
  if (containerPending_ && !skipPendingContainer())
    return false;
  haveValue_ = false;
  int c = skipWs();
  if (failed_)
    return false;
  if (c == f.close) {
    f.ended = true;
    return false;
  }
  if (f.sawValue && f.type != Type::kSexp) {
    if (c != ',')
      return failRune();
    ++cur_;
    c = skipWs();
    if (failed_)
      return false;
    if (c == f.close) {
      f.ended = true;
      return false;
    }
  }
  if (c == text::kEnd)
    return failEnd();
  if (++valueCount_ > kMaxValueCount)
    return tooManyValues();
  if (f.type == Type::kStruct) {
    if (!readFieldName(c))
      return false;
    c = skipWs();
    if (failed_)
      return false;
    if (c != ':')
      return failRune();
    ++cur_;
    c = skipWs();
    if (failed_)
      return false;
    if (c == text::kEnd)
      return failEnd();
  }
  f.sawValue = true;
  return readValue(c, f.type);
}

__attribute__((always_inline)) inline bool TextReader::stepIn() {
  if (failed_)
    return false;
  if (!haveValue_ || !containerPending_ || isNull_)
    return misuse("stepIn");
  if (frames_.size() >= kMaxDepth)
    return tooDeep();
  char close = type_ == Type::kList ? ']' : type_ == Type::kSexp ? ')' : '}';
  frames_.push_back(Frame{type_, close});
  containerPending_ = false;
  haveValue_ = false;
  return true;
}

} // namespace ion
