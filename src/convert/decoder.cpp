// ValueDecoder: walks one top-level value and adds each piece to the DecodedValue, which renders
// it at once. The walk keeps its open containers in DecodedValue itself, so it needs no
// recursion however deep the value nests.
#include <optional>
#include <string>
#include <string_view>

#include "convert/convert.h"
#include "ion/binary_reader.h"
#include "ion/limits.h"
#include "ion/text_reader.h"

namespace convert {
namespace {

uint64_t digitCount(const ion::Int& i) {
  if (!i.digits.empty())
    return i.digits.size();
  uint64_t n = 1;
  for (uint64_t m = i.magnitude; m >= 10; m /= 10)
    ++n;
  return n;
}

// Digits the decimal is written with once its exponent is spelled out: the coefficient's
// digits and the zeros added after them, or the leading "0." zeros in front of them.
uint64_t decimalExpansion(const ion::Decimal& d) {
  if (d.coefficient.isZero())
    return 1; // written as 0 whatever the exponent
  uint64_t digits = digitCount(d.coefficient);
  int64_t e = d.exponent;
  if (e >= 0)
    return digits + static_cast<uint64_t>(e);
  uint64_t k = static_cast<uint64_t>(-e);
  return digits > k ? digits : k + 1;
}

// Whether the decimal keeps within the bound on the digits it is written with. A coefficient
// of 64 bits has at most 20 digits, so with an exponent that far inside the bound its digits
// need no counting.
bool withinDecimalBound(const ion::Decimal& d) {
  constexpr int64_t kFarInside = static_cast<int64_t>(ion::kMaxDecimalExpansion) - 20;
  if (d.coefficient.digits.empty() && d.exponent >= -kFarInside && d.exponent <= kFarInside)
    return true;
  return decimalExpansion(d) <= ion::kMaxDecimalExpansion;
}

// The texts of the decoder's bounds. They are built only when a value fails, out of line, so
// the per-value steps stay small.
__attribute__((noinline, cold)) std::string tooManyValuesText() {
  return "ion: value holds more than " + std::to_string(ion::kMaxValueCount) + " values";
}

__attribute__((noinline, cold)) std::string tooMuchTextText() {
  return "ion: value holds more than " + std::to_string(kMaxDecodedBytes) + " bytes of text";
}

__attribute__((noinline, cold)) std::string tooDeepText() {
  return "ion: value nests more than " + std::to_string(ion::kMaxDepth) + " containers";
}

__attribute__((noinline, cold)) std::string decimalTooLongText(const ion::Decimal& d) {
  return "ion: decimal with " + std::to_string(digitCount(d.coefficient)) +
         " digits and exponent " + std::to_string(d.exponent) + " expands to more than " +
         std::to_string(ion::kMaxDecimalExpansion) + " digits";
}

// The steps of build() run once or twice per value added; GCC would call them.
#define IONRELAY_DECODER_STEP inline __attribute__((always_inline))

} // namespace

// Which reader it holds is asked once; the answer picks the steps' instance in decodeNext().
ValueDecoder::ValueDecoder(ion::Reader& reader) : reader_(reader) {
  if (dynamic_cast<ion::BinaryReader*>(&reader))
    readerClass_ = ReaderClass::kBinary;
  else if (dynamic_cast<ion::TextReader*>(&reader))
    readerClass_ = ReaderClass::kText;
}

base::Status ValueDecoder::fail(DecodedValue& data, base::Error error) {
  data.clear();
  return error;
}

__attribute__((noinline)) bool ValueDecoder::readerFailed() {
  const base::Error* f = reader_.failure();
  failure_ = f ? *f : base::Error{"ion: the reader stopped without a failure text"};
  return false;
}

__attribute__((noinline)) bool ValueDecoder::boundFailed(std::string text) {
  failure_.text = std::move(text);
  return false;
}

Decoded ValueDecoder::decodeNext(DecodedValue& data) {
  switch (readerClass_) {
  case ReaderClass::kBinary:
    return decodeWith<ion::BinaryReader>(data);
  case ReaderClass::kText:
    return decodeWith<ion::TextReader>(data);
  case ReaderClass::kOther:
    break;
  }
  return decodeWith<ion::Reader>(data);
}

template <class R> Decoded ValueDecoder::decodeWith(DecodedValue& data) {
  R& reader = static_cast<R&>(reader_);
  data.clear();
  if (!reader.next()) {
    if (reader.failure())
      return {DecodeOutcome::kFailed, *reader.failure()};
    return {DecodeOutcome::kEnd, base::Error{std::string(kNoInputText)}};
  }
  // Values of a stream tend to look alike, so the last one's size is a good first guess.
  data.reserve(lastJsonBytes_);
  size_t base = reader.depth();
  base::Status s = build<R>(data);
  if (!s.ok()) {
    // A bound's failure leaves the reader inside the value; skip its rest so the stream goes
    // on with the next value. After a reader failure these calls return false at once.
    while (reader.depth() > base && reader.stepOut()) {
    }
    // A reader failure met while building, or while skipping the rest after a bound's
    // failure, finishes the reader; otherwise only the value is lost. The text is that of
    // the first failure met.
    return {reader.failure() ? DecodeOutcome::kFailed : DecodeOutcome::kSkipped, s.error()};
  }
  lastJsonBytes_ = data.jsonBytes();
  return {};
}

// The reader is on the top-level value. Each pass of the loop takes the current value; a
// container is entered and its elements follow, and the loop ends when the top-level
// container is left again (or after a top-level scalar). Any failure drops what was built.
// The steps below return false with the failure in failure_.
template <class R> base::Status ValueDecoder::build(DecodedValue& data) {
  inMap_.clear();
  bool complete = false;
  while (withinBounds(data) && takeValue<R>(data) && moveToNextValue<R>(data, complete)) {
    if (complete)
      return {};
  }
  return fail(data, std::move(failure_));
}

// The value's node count and text are checked before each value is added, so a value fails
// as soon as it passes either bound, not once it has been read to the end.
IONRELAY_DECODER_STEP bool ValueDecoder::withinBounds(const DecodedValue& data) {
  if (data.nodeCount() < ion::kMaxValueCount && data.textBytes() <= kMaxDecodedBytes)
    return true;
  return boundFailed(data.nodeCount() >= ion::kMaxValueCount ? tooManyValuesText()
                                                             : tooMuchTextText());
}

// Adds the value the reader is on: a scalar whole, a container by stepping into it.
template <class R> IONRELAY_DECODER_STEP bool ValueDecoder::takeValue(DecodedValue& data) {
  R& reader = static_cast<R&>(reader_);
  if (reader.isNull()) {
    data.addNull();
    return true;
  }
  switch (reader.type()) {
  case ion::Type::kNull:
    data.addNull();
    return true;
  case ion::Type::kBool: {
    bool b;
    if (!reader.readBool(b))
      return readerFailed();
    data.addBool(b);
    return true;
  }
  case ion::Type::kInt:
    if (!reader.readInt(int_))
      return readerFailed();
    data.addInteger(int_);
    return true;
  case ion::Type::kFloat: {
    double d;
    if (!reader.readFloat(d))
      return readerFailed();
    data.addFloat(d);
    return true;
  }
  case ion::Type::kDecimal:
    return takeDecimal<R>(data);
  case ion::Type::kTimestamp:
    if (!reader.readTimestamp())
      return readerFailed();
    data.addTimestamp();
    return true;
  case ion::Type::kSymbol: {
    ion::SymbolView symbol; // viewed in the reader, written before it moves again
    if (!reader.readSymbolView(symbol, symbol_))
      return readerFailed();
    data.addSymbol(symbol.text, symbol.sid);
    return true;
  }
  case ion::Type::kString: {
    // Viewed in the reader (a copy in scratch_ only when it has no whole copy of its own) and
    // written before the reader moves again.
    std::string_view bytes;
    if (!reader.readBytesView(bytes, scratch_))
      return readerFailed();
    data.addString(bytes);
    return true;
  }
  case ion::Type::kClob:
  case ion::Type::kBlob: {
    std::string_view bytes;
    if (!reader.readBytesView(bytes, scratch_))
      return readerFailed();
    data.addBytes(bytes);
    return true;
  }
  case ion::Type::kList:
  case ion::Type::kSexp:
  case ion::Type::kStruct:
    return enterContainer<R>(data);
  }
  return true;
}

// A decimal is refused before it is written when spelling out its exponent would pass the
// bound on digits; the bound is decided from the digit count alone.
template <class R> bool ValueDecoder::takeDecimal(DecodedValue& data) {
  R& reader = static_cast<R&>(reader_);
  if (!reader.readDecimal(decimal_))
    return readerFailed();
  if (!withinDecimalBound(decimal_))
    return boundFailed(decimalTooLongText(decimal_));
  data.addDecimal(decimal_);
  return true;
}

// Steps into the container the reader is on, unless that would pass the bound on nesting.
template <class R> bool ValueDecoder::enterContainer(DecodedValue& data) {
  R& reader = static_cast<R&>(reader_);
  bool isStruct = reader.type() == ion::Type::kStruct;
  if (inMap_.size() >= ion::kMaxDepth)
    return boundFailed(tooDeepText());
  if (!reader.stepIn())
    return readerFailed();
  if (isStruct)
    data.beginMap();
  else
    data.beginList();
  inMap_.push_back(isStruct);
  return true;
}

// Moves the reader to the next value to take: the next element of the innermost open
// container, leaving (and ending in data) every container that has none left. Sets complete
// when the top-level value has been left, so nothing more belongs to it.
template <class R>
IONRELAY_DECODER_STEP bool ValueDecoder::moveToNextValue(DecodedValue& data, bool& complete) {
  R& reader = static_cast<R&>(reader_);
  for (;;) {
    if (inMap_.empty()) {
      complete = true;
      return true;
    }
    if (reader.next()) {
      if (!inMap_.back())
        return true;
      // The name is a view into the reader, copied into the key before the reader moves.
      std::optional<std::string_view> name = reader.fieldText();
      if (!name)
        continue; // a key of unknown text: the field is skipped unread
      data.key(*name);
      return true;
    }
    if (reader.failure() || !reader.stepOut())
      return readerFailed();
    data.end();
    inMap_.pop_back();
  }
}

} // namespace convert
