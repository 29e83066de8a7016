// ValueDecoder: walks one top-level value and adds each piece to the DecodedValue, which renders
// it at once. The walk keeps its open containers in DecodedValue itself, so it needs no
// recursion however deep the value nests.
#include <string>

#include "convert/convert.h"
#include "ion/limits.h"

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

} // namespace

ValueDecoder::ValueDecoder(ion::Reader& reader) : reader_(reader) {}

base::Status ValueDecoder::fail(DecodedValue& data, base::Error error) {
  data.clear();
  return error;
}

base::Status ValueDecoder::readerFailure(DecodedValue& data) {
  const base::Error* f = reader_.failure();
  return fail(data, f ? *f : base::Error{"ion: the reader stopped without a failure text"});
}

Decoded ValueDecoder::decodeNext(DecodedValue& data) {
  data.clear();
  if (!reader_.next()) {
    if (reader_.failure())
      return {DecodeOutcome::kFailed, *reader_.failure()};
    return {DecodeOutcome::kEnd, base::Error{std::string(kNoInputText)}};
  }
  // Values of a stream tend to look alike, so the last one's size is a good first guess.
  data.reserve(lastJsonBytes_);
  size_t base = reader_.depth();
  base::Status s = build(data);
  if (!s.ok()) {
    // A bound's failure leaves the reader inside the value; skip its rest so the stream goes
    // on with the next value. After a reader failure these calls return false at once.
    while (reader_.depth() > base && reader_.stepOut()) {
    }
    // A reader failure met while building, or while skipping the rest after a bound's
    // failure, finishes the reader; otherwise only the value is lost. The text is that of
    // the first failure met.
    return {reader_.failure() ? DecodeOutcome::kFailed : DecodeOutcome::kSkipped, s.error()};
  }
  lastJsonBytes_ = data.jsonBytes();
  return {};
}

// The reader is on the top-level value. Each pass of the loop takes the current value; a
// container is entered and its elements follow, and the loop ends when the top-level
// container is left again (or after a top-level scalar).
base::Status ValueDecoder::build(DecodedValue& data) {
  // Whether each open container is a struct; the decoder's depth is its size.
  std::vector<uint8_t>& inMap = inMap_;
  inMap.clear();
  for (;;) {
    if (data.nodeCount() >= ion::kMaxValueCount)
      return fail(data, base::Error{"ion: value holds more than " +
                                    std::to_string(ion::kMaxValueCount) + " values"});
    if (data.textBytes() > kMaxDecodedBytes)
      return fail(data, base::Error{"ion: value holds more than " +
                                    std::to_string(kMaxDecodedBytes) + " bytes of text"});
    if (reader_.isNull()) {
      data.addNull();
    } else {
      switch (reader_.type()) {
      case ion::Type::kNull:
        data.addNull();
        break;
      case ion::Type::kBool: {
        bool b;
        if (!reader_.readBool(b))
          return readerFailure(data);
        data.addBool(b);
        break;
      }
      case ion::Type::kInt:
        if (!reader_.readInt(int_))
          return readerFailure(data);
        data.addInteger(int_);
        break;
      case ion::Type::kFloat: {
        double d;
        if (!reader_.readFloat(d))
          return readerFailure(data);
        data.addFloat(d);
        break;
      }
      case ion::Type::kDecimal: {
        if (!reader_.readDecimal(decimal_))
          return readerFailure(data);
        if (decimalExpansion(decimal_) > ion::kMaxDecimalExpansion)
          return fail(data,
                      base::Error{"ion: decimal with " +
                                  std::to_string(digitCount(decimal_.coefficient)) +
                                  " digits and exponent " + std::to_string(decimal_.exponent) +
                                  " expands to more than " +
                                  std::to_string(ion::kMaxDecimalExpansion) + " digits"});
        data.addDecimal(decimal_);
        break;
      }
      case ion::Type::kTimestamp:
        if (!reader_.readTimestamp())
          return readerFailure(data);
        data.addTimestamp();
        break;
      case ion::Type::kSymbol:
        if (!reader_.readSymbol(symbol_))
          return readerFailure(data);
        data.addSymbol(symbol_.text ? std::optional<std::string_view>(*symbol_.text) : std::nullopt,
                       symbol_.sid);
        break;
      case ion::Type::kString:
        if (!reader_.readBytes(scratch_))
          return readerFailure(data);
        data.addString(scratch_);
        break;
      case ion::Type::kClob:
      case ion::Type::kBlob:
        if (!reader_.readBytes(scratch_))
          return readerFailure(data);
        data.addBytes(scratch_);
        break;
      case ion::Type::kList:
      case ion::Type::kSexp:
      case ion::Type::kStruct: {
        bool isStruct = reader_.type() == ion::Type::kStruct;
        if (inMap.size() >= ion::kMaxDepth)
          return fail(data, base::Error{"ion: value nests more than " +
                                        std::to_string(ion::kMaxDepth) + " containers"});
        if (!reader_.stepIn())
          return readerFailure(data);
        if (isStruct)
          data.beginMap();
        else
          data.beginList();
        inMap.push_back(isStruct);
        break;
      }
      }
    }
    // Find the next value to take: the next element of the innermost open container, leaving
    // every container that has none left.
    for (;;) {
      if (inMap.empty())
        return base::Status{};
      if (reader_.next()) {
        if (!inMap.back())
          break;
        const ion::FieldName& name = reader_.fieldName();
        if (!name.text)
          continue; // a key of unknown text: the field is skipped unread
        data.key(*name.text);
        break;
      }
      if (reader_.failure() || !reader_.stepOut())
        return readerFailure(data);
      data.end();
      inMap.pop_back();
    }
  }
}

} // namespace convert
