// Reader: a pull reader over one Ion 1.0 stream, binary or text, with no catalog.
// It owns the stream position, the symbol context and the failure state. System values
// (version markers, local symbol tables) are consumed inside next() and never surface.
// It knows nothing of sockets, threads or JSON; it may call base and the rest of ion.
//
// Failure model: every operation that can meet bad input, the end of the stream or a failed
// read returns false (next(), stepIn(), stepOut(), the read* accessors) and leaves the reader
// terminal: failure() then holds the error and every later next() returns false at once,
// without reading. A clean end of the stream at the top level is terminal too (next() keeps
// returning false, failure() stays null). The reader reads its Input only when it needs a byte
// it does not have, so it never waits for more than the value it is on (see next()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ion/input.h"
#include "ion/source.h"
#include "ion/symbols.h"

namespace ion {

enum class Type : uint8_t {
  kNull, // only for the untyped null; typed nulls carry their own type with isNull()
  kBool,
  kInt,
  kFloat,
  kDecimal,
  kTimestamp,
  kSymbol,
  kString,
  kClob,
  kBlob,
  kList,
  kSexp,
  kStruct,
};

// An integer of unbounded magnitude. When the magnitude fits 64 bits it is in magnitude and
// digits is empty; otherwise digits holds its decimal digits (no sign, no leading zeros) and
// magnitude is 0. Zero is never negative once read (Ion has no negative zero integer).
struct Int {
  bool negative = false;
  uint64_t magnitude = 0;
  std::string digits;

  bool isZero() const { return digits.empty() && magnitude == 0; }
};

// coefficient x 10^exponent. A negative zero coefficient keeps negative = true, as stated in
// the stream; the conversion decides what to do with it.
struct Decimal {
  Int coefficient;
  int32_t exponent = 0;
};

// A symbol as a value. text is absent when unknown. sid: the symbol ID when the symbol was
// written as an ID (binary, or $n in text); for an unquoted text symbol the lowest ID with that
// text in the table in force, or -1; for a quoted text symbol, -1.
struct Symbol {
  std::optional<std::string> text;
  int64_t sid = -1;
};

// A symbol value as a view: text absent when unknown, sid as for Symbol.
struct SymbolView {
  std::optional<std::string_view> text;
  int64_t sid = -1;
};

// A struct field's name. text is the key: for an unquoted text symbol or a symbol ID, the
// resolved text (absent when unknown); for a quoted symbol or string, exactly the text written.
// sid as for Symbol; quoted when written as a quoted symbol or a string.
struct FieldName {
  std::optional<std::string> text;
  int64_t sid = -1;
  bool quoted = false;
};

class Reader {
public:
  virtual ~Reader() = default;

  // Moves to the next value at the current level (annotations read and resolved, field name
  // read inside a struct). Returns false at the end of the current container, at a clean end
  // of the stream at the top level, or on failure (see failure()).
  // Completion: at the top level, next() returns only once the value's last byte is in the
  // buffer; for a text value whose end shows only from what follows (numbers, timestamps,
  // unquoted scalars; symbols and long strings, which might be followed by "::" or another
  // long string), it waits for what follows. A container is complete at its closing
  // character, read by stepOut().
  virtual bool next() = 0;

  // The failure that made the reader terminal, or nullptr (none, or a clean end).
  virtual const base::Error* failure() const = 0;

  // The current value, valid after next() returned true. Not virtual: a converter asks for
  // them at every value, so each reader keeps them in type_ and isNull_ below.
  Type type() const { return type_; }
  bool isNull() const { return isNull_; }
  // The current field's name; valid only inside a struct, until the next field's.
  virtual const FieldName& fieldName() const { return *fieldName_; }
  // The same name's text as a view, absent when the text is unknown, without the copy and the
  // symbol ID that fieldName() may have to make: for a caller that copies the text at once.
  // Valid only inside a struct, and only until the reader moves again (next(), stepIn(),
  // stepOut()); the read* accessors leave it valid.
  virtual std::optional<std::string_view> fieldText() const { return textOf(fieldName()); }

  // Accessors for the current non-null value of the matching type. Each returns false on
  // failure (the rest of the value was malformed, the stream ended or a read failed).
  // readFloat widens a 32-bit binary float exactly; a zero-length binary float is +0.
  // readTimestamp reads and checks the timestamp and keeps nothing.
  // readBytes replaces out with the bytes of a string, clob or blob (escapes resolved).
  virtual bool readBool(bool& out) = 0;
  virtual bool readInt(Int& out) = 0;
  virtual bool readFloat(double& out) = 0;
  virtual bool readDecimal(Decimal& out) = 0;
  virtual bool readTimestamp() = 0;
  virtual bool readSymbol(Symbol& out) = 0;
  virtual bool readBytes(std::string& out) = 0;
  // readSymbol without the copy of its text where the reader can spare it: out.text views the
  // text where the reader holds it, valid until the reader moves again; otherwise readSymbol's
  // copy is made in room and out.text views room. The same checks and failures as readSymbol.
  virtual bool readSymbolView(SymbolView& out, Symbol& room) {
    if (!readSymbol(room))
      return false;
    out.text = room.text ? std::optional<std::string_view>(*room.text) : std::nullopt;
    out.sid = room.sid;
    return true;
  }
  // readBytes without the copy where the reader can spare it: out views the bytes where the
  // reader holds them whole, valid until the reader moves again; otherwise they are copied
  // into room and out views room. The same checks and failures as readBytes.
  virtual bool readBytesView(std::string_view& out, std::string& room) {
    if (!readBytes(room))
      return false;
    out = room;
    return true;
  }

  // Enters the current list, sexp or struct (non-null). False on failure.
  virtual bool stepIn() = 0;
  // Leaves the current container, skipping what was not read. False when a failure was met
  // inside (also when skipping), with failure() set.
  virtual bool stepOut() = 0;
  // Containers entered and not left.
  virtual size_t depth() const = 0;

  // Stream offsets, for resuming a failed stream (ion::Stream): position() is where the reader
  // stands (the first byte it has not consumed); topLevelStart() is where the top-level value
  // it is reading, or read last, begins (or the version marker, symbol table or padding it met
  // before that value). Both stay valid after a failure.
  virtual uint64_t position() const = 0;
  virtual uint64_t topLevelStart() const = 0;

  // The symbol table in force.
  virtual const SymbolTable& symbols() const = 0;
  // The lowest ID in the table in force with this text, or -1.
  int64_t findSymbol(std::string_view text) const { return symbols().find(text); }

protected:
  static std::optional<std::string_view> textOf(const FieldName& name) {
    if (!name.text)
      return std::nullopt;
    return std::string_view(*name.text);
  }

  // The current value's type and whether it is a null, set by the reader as it moves to it.
  Type type_ = Type::kNull;
  bool isNull_ = false;
  // Where the current field's name is kept, for fieldName(); a reader that does not override
  // it points this at its own, from the start.
  const FieldName* fieldName_ = nullptr;
};

// True when the first four bytes of source (at least four are buffered) read as a binary
// version marker for the choice of encoding: E0 ?? ?? EA.
bool startsBinary(const ByteSource& source);

// Makes a reader over input, choosing the encoding now: it waits until the first four bytes
// are buffered (or the stream ends or fails before that); E0 ?? ?? EA means binary (the binary
// reader checks the version marker itself), anything else text. The bytes stay in the stream
// and are read again as its start. A read failure here surfaces at the first next().
// input must outlive the reader.
std::unique_ptr<Reader> newReader(Input& input);

// The two encodings directly, over a source whose unconsumed bytes start the stream.
std::unique_ptr<Reader> newBinaryReader(std::unique_ptr<ByteSource> source);
std::unique_ptr<Reader> newTextReader(std::unique_ptr<ByteSource> source);

} // namespace ion
