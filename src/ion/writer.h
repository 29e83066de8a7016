// Writer: a small streaming Ion 1.0 writer for tools, tests and benchmarks. It owns the bytes of
// the values written so far and, for binary, the symbol table it declares. It may call base and
// the ion type definitions; it never touches a file or a socket (the caller moves the bytes).
//
// Failure model: a misused call (a value in a struct without a field name, end() with nothing
// open, ...) or an unwritable argument (an invalid timestamp, non-UTF-8 text, bad digits) makes
// the writer failed: the call writes nothing, every later call is ignored, and take()/finish()
// return that first Error. Nothing else fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "ion/reader.h"

namespace ion {

// A point in time as Ion timestamps state it: the fields are local time at offsetMinutes from
// UTC (text shows them as they are; binary stores them converted to UTC, as Ion requires).
struct TimestampFields {
  enum class Precision : uint8_t { kYear, kMonth, kDay, kMinute, kSecond };
  Precision precision = Precision::kSecond;
  int year = 1; // 1..9999
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Digits of the fractional second ("123" is .123); only with kSecond; empty for none.
  std::string fraction;
  // Minutes east of UTC, -1439..1439; absent means an unknown offset (written -00:00). Ignored
  // for kYear, kMonth and kDay, which Ion defines without an offset.
  std::optional<int> offsetMinutes = 0;
};

// Reads one Ion text timestamp ("2024-05-01T12:34:56.789+02:00", "2024T", "2024-05-01") and
// checks it: field ranges, days of the month (leap years included), a time only with an
// offset, and a UTC instant within years 1..9999. Fails with "ion writer: invalid timestamp
// '<text>'" on anything else, the empty text included.
base::Result<TimestampFields> parseTimestamp(std::string_view text);

// The same instant with its fields at UTC, as binary stores them: for kMinute and kSecond with a
// known offset the date and time are moved by the offset (offsetMinutes itself is kept, since
// binary stores it beside them); anything else is returned unchanged. The fields must be valid.
TimestampFields utcFields(const TimestampFields& local);

class Writer {
public:
  virtual ~Writer() = default;

  // Values. Each applies the pending annotations and, inside a struct, needs a field name.
  void writeNull();          // null (null.null)
  void writeNull(Type type); // null.<type>; Type::kNull gives null.null
  void writeBool(bool value);
  void writeInt(int64_t value);
  // An integer of any size written as decimal digits with an optional leading '-' ("-0" is
  // written as 0; leading zeros are dropped). Fails on an empty text or any other character.
  void writeBigInt(std::string_view digits);
  // A 64-bit float; writeFloat32 writes a 32-bit float (binary: 4 bytes; text: the exact value
  // of the float, so both encodings read back the same double). nan and infinities allowed.
  void writeFloat(double value);
  void writeFloat32(float value);
  // coefficient x 10^exponent; coefficient as in writeBigInt, but a negative zero is kept.
  void writeDecimal(std::string_view coefficient, int32_t exponent);
  // Fails when a field is out of range (see parseTimestamp for the checks).
  void writeTimestamp(const TimestampFields& value);
  void writeTimestamp(std::string_view text);
  // A symbol by its text (valid UTF-8), or by its symbol ID (>= 0, written as is: an ID beyond
  // the table in force is the reader's failure to report, which tests want).
  void writeSymbol(std::string_view text);
  void writeSymbolId(int64_t sid);
  void writeString(std::string_view utf8); // fails on invalid UTF-8
  void writeClob(std::string_view bytes);  // any bytes
  void writeBlob(std::string_view bytes);  // any bytes

  // Containers. end() closes the innermost one; it fails when none is open or when a field
  // name or annotations are pending.
  void beginList();
  void beginSexp();
  void beginStruct();
  void end();

  // The name of the next field; only directly inside a struct, once per value.
  void fieldName(std::string_view text);
  void fieldNameId(int64_t sid);
  // An annotation of the next value (several accumulate in order).
  void annotate(std::string_view text);
  void annotateId(int64_t sid);

  // A version marker before the next top-level value: text writes $ion_1_0; binary writes
  // E0 01 00 EA and starts a fresh symbol table, so a reader that starts reading at this point
  // (after a gap or a failure) needs nothing from before it. Fails inside a container.
  void writeVersionMarker();

  // The bytes of every top-level value completed since the last take(), and clears them; a
  // top-level value still open stays in the writer. Binary output starts with the version
  // marker and declares, in a local symbol table placed just before a value, each symbol that
  // the value uses for the first time. Empty when nothing was completed. Fails with the
  // writer's first failure.
  base::Result<std::string> take();
  // take() for the end of a stream: also fails when a container, a field name or annotations
  // are left open. Binary output is never empty: a stream without values is the marker alone.
  base::Result<std::string> finish();

  // The first failure, or nullptr.
  const base::Error* failure() const { return failed_ ? &error_ : nullptr; }
  // Containers open.
  size_t depth() const { return frames_.size(); }

protected:
  // A symbol as written: its text, or its ID when sid >= 0.
  struct Token {
    std::string text;
    int64_t sid = -1;
  };
  struct Frame {
    Type type;
    size_t count = 0; // values written so far inside it
  };
  // What stands before a value: its field name (inside a struct) and annotations.
  struct Head {
    const Token* field;
    const std::vector<Token>& annotations;
    bool first;     // the first value of its container (or of the stream at the top level)
    Type container; // the container it stands in; Type::kNull at the top level
  };

  // The encoding. Each emit appends one whole value (or a container's opening or closing) at
  // the current level; the context and the arguments have been checked, so none can fail.
  virtual void emitNull(const Head& head, Type type) = 0;
  virtual void emitBool(const Head& head, bool value) = 0;
  // An integer: sign and magnitude, magnitude as decimal digits without leading zeros ("0"
  // for zero, never negative then).
  virtual void emitInt(const Head& head, bool negative, std::string_view digits) = 0;
  virtual void emitFloat(const Head& head, double value, bool is32) = 0;
  virtual void emitDecimal(const Head& head, bool negative, std::string_view digits,
                           int32_t exponent) = 0;
  virtual void emitTimestamp(const Head& head, const TimestampFields& value) = 0;
  virtual void emitSymbol(const Head& head, const Token& symbol) = 0;
  virtual void emitText(const Head& head, Type type, std::string_view bytes) = 0; // string/lobs
  virtual void emitBegin(const Head& head, Type type) = 0;
  virtual void emitEnd(Type type) = 0;
  // The top-level value just emitted is complete.
  virtual void emitTopLevelDone() = 0;
  virtual void emitVersionMarker() = 0;
  // The completed output so far; finishing tells binary to write the marker when it has not.
  virtual std::string takeOutput(bool finishing) = 0;

private:
  void fail(std::string text);
  // Checks the context for a new value; false when the writer is or became failed.
  bool startValue();
  void doneValue();
  Head head();
  void writeDigits(std::string_view digits, bool keepNegativeZero, int32_t exponent,
                   bool isDecimal);

  std::vector<Frame> frames_;
  std::optional<Token> field_;
  std::vector<Token> annotations_;
  size_t topCount_ = 0;
  bool failed_ = false;
  base::Error error_;
};

class TextWriter final : public Writer {
private:
  void emitNull(const Head& head, Type type) override;
  void emitBool(const Head& head, bool value) override;
  void emitInt(const Head& head, bool negative, std::string_view digits) override;
  void emitFloat(const Head& head, double value, bool is32) override;
  void emitDecimal(const Head& head, bool negative, std::string_view digits,
                   int32_t exponent) override;
  void emitTimestamp(const Head& head, const TimestampFields& value) override;
  void emitSymbol(const Head& head, const Token& symbol) override;
  void emitText(const Head& head, Type type, std::string_view bytes) override;
  void emitBegin(const Head& head, Type type) override;
  void emitEnd(Type type) override;
  void emitTopLevelDone() override;
  void emitVersionMarker() override;
  std::string takeOutput(bool finishing) override;

  void prefix(const Head& head);
  void symbolText(const Token& token);

  std::string current_; // the top-level value being written
  std::string out_;     // completed top-level values
};

class BinaryWriter final : public Writer {
private:
  void emitNull(const Head& head, Type type) override;
  void emitBool(const Head& head, bool value) override;
  void emitInt(const Head& head, bool negative, std::string_view digits) override;
  void emitFloat(const Head& head, double value, bool is32) override;
  void emitDecimal(const Head& head, bool negative, std::string_view digits,
                   int32_t exponent) override;
  void emitTimestamp(const Head& head, const TimestampFields& value) override;
  void emitSymbol(const Head& head, const Token& symbol) override;
  void emitText(const Head& head, Type type, std::string_view bytes) override;
  void emitBegin(const Head& head, Type type) override;
  void emitEnd(Type type) override;
  void emitTopLevelDone() override;
  void emitVersionMarker() override;
  std::string takeOutput(bool finishing) override;

  uint64_t sidOf(const Token& token);
  // Appends one encoded value with the head's field name and annotations to the current level.
  void put(const Head& head, std::string_view value);
  void place(const std::optional<uint64_t>& field, const std::vector<uint64_t>& annotations,
             std::string_view value);

  struct Open {
    Type type;
    std::optional<uint64_t> field;
    std::vector<uint64_t> annotations;
    std::string bytes;
  };
  std::vector<Open> open_;
  std::string top_; // the completed top-level value waiting for its symbol table
  std::string out_;
  bool markerWritten_ = false;
  bool markerPending_ = false;
  // Symbols declared by the current local table (IDs from 10 on), and the ones the value being
  // written added, to be declared just before it.
  std::vector<std::string> declared_;
  std::vector<std::string> pending_;
  std::unordered_map<std::string, uint64_t> index_; // text -> ID of declared_ and pending_
};

} // namespace ion
