// The Ion 1.0 binary reader: walks type descriptors over the ByteSource, keeps a stack of
// container ends (stream offsets), resolves symbol IDs against the table in force and consumes
// version markers and local symbol tables at the top level. It may call base, ion/source,
// ion/symbols (readLocalSymbolTable) and GMP for integers beyond 64 bits.
#include <gmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ion/binary_reader.h"

namespace ion {

namespace {

// A VarUInt or VarInt longer than this is refused even when its value is small: zero padding
// of any length is legal Ion, but a header must stay far below the 4096-byte buffer.
constexpr size_t kMaxVarBytes = scan::kMaxFieldBytes;

// Significant bytes of a magnitude from which it surely has more than kMaxIntegerDigits
// digits: 2^(8*1701) already has 4097.
constexpr size_t kSurelyTooManyDigitBytes = 1702;

std::string num(uint64_t v) {
  return std::to_string(v);
}
std::string num(int64_t v) {
  return std::to_string(v);
}

// Decimal digits of a big-endian magnitude (leading zero bytes already dropped).
std::string bigDigits(const uint8_t* p, size_t n) {
  mpz_t z;
  mpz_init(z);
  mpz_import(z, n, 1, 1, 1, 0, p);
  std::string out(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, z);
  out.resize(std::strlen(out.c_str()));
  mpz_clear(z);
  return out;
}

size_t decimalDigits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

bool isLeapYear(uint64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

uint64_t daysInMonth(uint64_t year, uint64_t month) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year))
    return 29;
  return kDays[month - 1];
}

// Whether v may stand as timestamp component i (0 the year, then month, day, hour, minute and
// second), given the components before it in parts.
bool componentInRange(int i, uint64_t v, const uint64_t* parts) {
  static constexpr uint64_t kMin[6] = {1, 1, 1, 0, 0, 0};
  static constexpr uint64_t kMax[6] = {9999, 12, 31, 23, 59, 59};
  if (v < kMin[i] || v > kMax[i])
    return false;
  return i != 2 || v <= daysInMonth(parts[0], parts[1]);
}

// True when a timestamp's representation at p (n bytes) begins with the form nearly every
// writer uses for a time to the second: a one-byte offset, a two-byte year and one byte each
// for the month to the second, every component in range. The eight bytes are then read;
// anything else, every failure included, is left to the field-by-field reading.
bool commonTimestampHead(const uint8_t* p, size_t n) {
  if (n < 8 || !(p[0] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7] & 0x80) || (p[1] & 0x80))
    return false;
  const uint64_t parts[6] = {static_cast<uint64_t>(p[1]) << 7 | (p[2] & 0x7F),
                             p[3] & 0x7Fu,
                             p[4] & 0x7Fu,
                             p[5] & 0x7Fu,
                             p[6] & 0x7Fu,
                             p[7] & 0x7Fu};
  // Spelled out, so that each check is made against its constant bounds.
  return componentInRange(0, parts[0], parts) && componentInRange(1, parts[1], parts) &&
         componentInRange(2, parts[2], parts) && componentInRange(3, parts[3], parts) &&
         componentInRange(4, parts[4], parts) && componentInRange(5, parts[5], parts);
}

// Whether a timestamp's fraction, a non-zero coefficient of the given sign and count of
// digits times 10^exponent, lies in [0, 1): a positive coefficient with fewer digits than
// -exponent. (A zero coefficient is zero seconds whatever its sign and precision.)
bool fractionInRange(bool negative, size_t digits, int64_t exponent) {
  return !negative && exponent < 0 &&
         static_cast<uint64_t>(digits) <= -static_cast<uint64_t>(exponent);
}

// True when the fraction at p (the n bytes left of a timestamp's representation) has the
// form a writer of milliseconds or microseconds uses, a one-byte exponent and a positive
// coefficient of one or two bytes, and is valid. Anything else, every failure included, is
// left to the general reading.
bool commonFractionValid(const uint8_t* p, size_t n) {
  if (n < 2 || n > 3 || (p[0] & 0x80) == 0 || (p[1] & 0x80) != 0)
    return false;
  const int64_t exponent = (p[0] & 0x40) != 0 ? -int64_t{p[0] & 0x3F} : int64_t{p[0] & 0x3F};
  const uint64_t coefficient = n == 2 ? p[1] : uint64_t{p[1]} << 8 | p[2];
  return coefficient == 0 || fractionInRange(false, decimalDigits(coefficient), exponent);
}

} // namespace

using binary::addClamped;
using binary::kNoBound;

bool BinaryReader::syntax(const std::string& message, uint64_t at) {
  return fail("ion: syntax error: " + message + " (offset " + num(at) + ")");
}

bool BinaryReader::invalidTag(uint8_t td, uint64_t at) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "ion: invalid tag byte 0x%02X (offset %llu)", td,
                static_cast<unsigned long long>(at));
  return fail(buf);
}

bool BinaryReader::overrun(uint64_t needEnd, uint64_t end) {
  return syntax("value overruns its container: " + num(needEnd) + " vs " + num(end), valueStart_);
}

bool BinaryReader::misuse(const char* what) {
  return fail(std::string("ion: reader misuse: ") + what);
}

bool BinaryReader::tooManyDigits(uint64_t at) {
  return fail("ion: number too large: more than " + num(uint64_t{kMaxIntegerDigits}) +
              " digits (offset " + num(at) + ")");
}

bool BinaryReader::tooManyValues(uint64_t at) {
  return fail("ion: too many values: more than " + num(uint64_t{kMaxValueCount}) +
              " in one top-level value (offset " + num(at) + ")");
}

bool BinaryReader::symbolNotFound(int64_t sid) {
  return fail("ion: Symbol token not found for SID '" + num(sid) + "' in symbol table " +
              symbols_.toIonText());
}

bool BinaryReader::refill() {
  switch (src_->fill()) {
  case ByteSource::Fill::kData:
    return true;
  case ByteSource::Fill::kEnd:
    return fail("ion: unexpected end of input (offset " + num(offset() + src_->size()) + ")");
  case ByteSource::Fill::kFailed:
    return fail(readFailureText(src_->failure()));
  case ByteSource::Fill::kFull:
    break;
  }
  // Fields are read from at most kMaxVarBytes buffered bytes, so a full buffer never lacks one.
  return fail("ion: internal error: field longer than the read buffer (offset " + num(offset()) +
              ")");
}

bool BinaryReader::skipSlow(uint64_t target) {
  while (offset() < target) {
    if (src_->size() == 0 && !refill())
      return false;
    src_->consume(static_cast<size_t>(std::min<uint64_t>(src_->size(), target - offset())));
  }
  return true;
}

inline bool BinaryReader::readByte(uint8_t& out, uint64_t limit, Bound kind) {
  if (offset() >= limit)
    return hitBound(offset() + 1, limit, kind);
  if (src_->size() == 0 && !refill())
    return false;
  out = src_->data()[0];
  src_->consume(1);
  return true;
}

inline bool BinaryReader::readVarUInt(uint64_t& out, uint64_t limit, Bound kind) {
  const uint64_t at = offset();
  uint64_t v = 0;
  size_t i = 0;
  for (;;) {
    if (at + i >= limit)
      return hitBound(at + i + 1, limit, kind);
    if (i == src_->size() && !refill())
      return false;
    uint8_t b = src_->data()[i++];
    if (v >> 57)
      return syntax("varuint too large", at);
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80)
      break;
    if (i == kMaxVarBytes)
      return syntax("varuint too large", at);
  }
  src_->consume(i);
  out = v;
  return true;
}

// Checks the type descriptor td (already consumed, at tdAt) and reads its length field.
bool BinaryReader::readHeader(uint8_t td, uint64_t tdAt, uint64_t limit, Bound kind, Header& h) {
  const uint8_t t = td >> 4;
  const uint8_t l = td & 0x0F;
  h.td = td;
  h.nop = false;
  h.len = 0;
  switch (t) {
  case 0x0:
    if (l == 15)
      return true;
    h.nop = true;
    break;
  case 0x1:
    if (l == 0 || l == 1 || l == 15)
      return true;
    return invalidTag(td, tdAt);
  case 0x3:
    if (l == 0)
      return invalidTag(td, tdAt);
    break;
  case 0x4:
    if (l == 0 || l == 4 || l == 8 || l == 15) {
      h.len = l == 15 ? 0 : l;
      return true;
    }
    return syntax("invalid float size", tdAt);
  case 0x6:
    if (l <= 1)
      return invalidTag(td, tdAt);
    break;
  case 0xD:
    if (l == 1) {
      if (!readVarUInt(h.len, limit, kind))
        return false;
      if (h.len == 0)
        return syntax("ordered structs cannot be empty", tdAt);
      return true;
    }
    break;
  case 0xE:
    if (l <= 2 || l == 15)
      return invalidTag(td, tdAt);
    break;
  case 0xF:
    return invalidTag(td, tdAt);
  default:
    break;
  }
  if (l == 15)
    return true;
  if (l == 14)
    return readVarUInt(h.len, limit, kind);
  h.len = l;
  return true;
}

// The bytes after an E0 at the top level: a version marker resets the symbol context.
bool BinaryReader::versionMarker(uint64_t at) {
  uint8_t b[3] = {0, 0, 0}; // zeroed for the compiler: readByte fills each or fails
  for (uint8_t& x : b)
    if (!readByte(x, kNoBound, Bound::kContainer))
      return false;
  if (b[2] != 0xEA) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "invalid BVM: 0xE0 0x%02X 0x%02X 0x%02X", b[0], b[1], b[2]);
    return syntax(buf, at);
  }
  if (b[0] != 1 || b[1] != 0)
    return fail("ion: unsupported version " + num(uint64_t{b[0]}) + "." + num(uint64_t{b[1]}) +
                " (offset " + num(at) + ")");
  if (symbols_.isLocal())
    setSymbols(SymbolTable());
  return true;
}

inline SymbolTable::Lookup BinaryReader::lookup(int64_t sid) {
  if (sid < 0 || static_cast<uint64_t>(sid) >= kCachedIds)
    return symbols_.lookup(sid);
  const CachedSymbol& c = cached(static_cast<size_t>(sid));
  SymbolTable::Lookup out;
  out.found = c.found;
  if (c.known)
    out.text = c.text;
  return out;
}

inline bool BinaryReader::setFieldName(uint64_t sid, uint64_t at) {
  return cachedFieldName(sid) || setFieldNameSlow(sid, at);
}

bool BinaryReader::setFieldNameSlow(uint64_t sid, uint64_t at) {
  if (sid < kCachedIds) {
    CachedSymbol& c = cached(static_cast<size_t>(sid));
    if (!c.found)
      return symbolNotFound(static_cast<int64_t>(sid));
    if (!c.nameReady) {
      c.name.sid = static_cast<int64_t>(sid);
      if (c.known)
        c.name.text.emplace(c.text);
      else
        c.name.text.reset();
      c.nameReady = true;
    }
    fieldName_ = &c.name;
    return true;
  }
  std::optional<std::string_view> text;
  if (!resolve(sid, at, text))
    return false;
  field_.sid = static_cast<int64_t>(sid);
  if (text)
    field_.text.emplace(*text);
  else
    field_.text.reset();
  fieldName_ = &field_;
  return true;
}

bool BinaryReader::resolve(uint64_t sid, uint64_t at, std::optional<std::string_view>& text) {
  if (sid > static_cast<uint64_t>(INT64_MAX))
    return syntax("symbol id too large", at);
  auto found = lookup(static_cast<int64_t>(sid));
  if (!found.found)
    return symbolNotFound(static_cast<int64_t>(sid));
  text = found.text;
  return true;
}

// next()'s value whose field name is not made yet.
__attribute__((noinline)) bool BinaryReader::nameAndEnterValue(uint64_t fieldSid, uint64_t tdAt,
                                                               uint64_t end, Header h) {
  return setFieldNameSlow(fieldSid, tdAt) && enterValue(tdAt, tdAt, end, h);
}

// Makes a scalar that fits the buffer wholly buffered before next() returns, so that a
// top-level value is complete there and the accessors read it without refilling.
bool BinaryReader::bufferScalar(uint64_t len) {
  if (len > ByteSource::kCapacity || type_ == Type::kList || type_ == Type::kSexp ||
      type_ == Type::kStruct)
    return true;
  switch (src_->ensure(static_cast<size_t>(len))) {
  case ByteSource::Fill::kData:
    return true;
  case ByteSource::Fill::kFailed:
    return fail(readFailureText(src_->failure()));
  default:
    return fail("ion: unexpected end of input (offset " + num(offset() + src_->size()) + ")");
  }
}

// Every case next() leaves: the top level (the stream's end, version markers, system
// values), padding, annotation wrappers, heads not wholly buffered, and every failure. Each
// pass reads one item; padding, a version marker and a system value send it round again.
bool BinaryReader::nextSlow() {
  for (;;) {
    if (onValue_) {
      if (!skipTo(cur_.end))
        return false;
      onValue_ = false;
    }
    const uint64_t limit = bound();
    const uint64_t start = offset();
    if (start >= limit)
      return false; // the end of the current container
    const bool top = frames_.empty();
    if (top && !beginTopLevel(start))
      return false;
    valueStart_ = start;

    const bool inStruct = !top && frames_.back().isStruct;
    ValueHead v;
    if (fastHeader(limit, inStruct, v.fieldSid, v.tdAt, v.h)) {
      v.ownAt = valueStart_ = v.tdAt;
      if (!endWithin(limit, v) || !topLevelFits(top, v))
        return false;
    } else {
      const Head head = readHeadSlowly(limit, top, inStruct, v);
      if (head == Head::kFailed)
        return false;
      if (head == Head::kPassed)
        continue;
    }
    bool absorbed = false;
    if (!takeValue(v, start, top, inStruct, absorbed))
      return false;
    if (!absorbed)
      return true;
  }
}

// Where a top-level value may start the stream may also end: false at its end (state_
// kEnded) or after a failed read, true with the value's counters reset otherwise.
bool BinaryReader::beginTopLevel(uint64_t start) {
  if (src_->size() == 0) {
    switch (src_->fill()) {
    case ByteSource::Fill::kEnd:
      state_ = State::kEnded;
      return false;
    case ByteSource::Fill::kFailed:
      return fail(readFailureText(src_->failure()));
    default:
      break;
    }
  }
  valueCount_ = 0;
  topStart_ = start;
  return true;
}

// Sets where the value whose head is v ends, which must be within limit.
bool BinaryReader::endWithin(uint64_t limit, ValueHead& v) {
  v.end = addClamped(offset(), v.h.len);
  if (v.end > limit)
    return overrun(v.end, limit);
  return true;
}

bool BinaryReader::topLevelFits(bool top, const ValueHead& v) {
  if (top && v.h.len > kMaxValueBytes)
    return fail("ion: value too large: more than " + num(kMaxValueBytes) + " bytes (offset " +
                num(v.tdAt) + ")");
  return true;
}

// Reads a head a byte at a time, refilling as it goes: the field name, the type descriptor
// and its length, and for an annotation wrapper its annotations and the enclosed value's
// head. A version marker and padding are read through and reported as passed.
BinaryReader::Head BinaryReader::readHeadSlowly(uint64_t limit, bool top, bool inStruct,
                                                ValueHead& v) {
  if (inStruct && !readVarUInt(v.fieldSid, limit, Bound::kContainer))
    return Head::kFailed;
  v.tdAt = offset();
  valueStart_ = v.tdAt;
  uint8_t td = 0;
  if (!readByte(td, limit, Bound::kContainer))
    return Head::kFailed;
  if (td == 0xE0) {
    if (!top) {
      syntax("invalid BVM in a container", v.tdAt);
      return Head::kFailed;
    }
    return versionMarker(v.tdAt) ? Head::kPassed : Head::kFailed;
  }
  if (!readHeader(td, v.tdAt, limit, Bound::kContainer, v.h) || !endWithin(limit, v))
    return Head::kFailed;
  if (v.h.nop) {
    // Padding is not a value: a field name in front of it means nothing, so it is not
    // resolved.
    return skipTo(v.end) ? Head::kPassed : Head::kFailed;
  }
  if (!topLevelFits(top, v))
    return Head::kFailed;
  v.ownAt = v.tdAt;
  if ((td >> 4) == 0xE && !readAnnotationWrapper(v.tdAt, v.end, top, v.h, v.ownAt, v.lstAnnotation))
    return Head::kFailed;
  return Head::kValue;
}

// Makes the value whose head is v the current one: names its field, counts it and buffers
// it when it is a scalar. At the top level a system value is taken in here instead (absorbed
// set) and the caller reads on.
bool BinaryReader::takeValue(const ValueHead& v, uint64_t start, bool top, bool inStruct,
                             bool& absorbed) {
  if (inStruct && !setFieldName(v.fieldSid, start))
    return false;
  if (!enterValue(v.tdAt, v.ownAt, v.end, v.h))
    return false;
  if (!top)
    return true;
  return absorbSystemValue(v.lstAnnotation, v.ownAt != v.tdAt, absorbed);
}

// The annotation wrapper whose type descriptor is at tdAt and which ends at wrapperEnd, read
// up to its value: resolves every annotation (lstAnnotation: at top level, the first one is
// $ion_symbol_table), reads the enclosed value's header into h and sets ownAt to it, and
// checks that the enclosed value fills the wrapper exactly.
bool BinaryReader::readAnnotationWrapper(uint64_t tdAt, uint64_t wrapperEnd, bool top, Header& h,
                                         uint64_t& ownAt, bool& lstAnnotation) {
  uint64_t annLen;
  if (!readVarUInt(annLen, wrapperEnd, Bound::kAnnotation))
    return false;
  if (annLen == 0 || annLen >= wrapperEnd - offset())
    return syntax("malformed annotation", tdAt);
  const uint64_t annEnd = offset() + annLen;
  bool first = true;
  while (offset() < annEnd) {
    const uint64_t sidAt = offset();
    uint64_t sid;
    if (!readVarUInt(sid, annEnd, Bound::kAnnotation))
      return false;
    std::optional<std::string_view> text;
    if (!resolve(sid, sidAt, text))
      return false;
    if (first && top)
      lstAnnotation = text && *text == "$ion_symbol_table";
    first = false;
  }
  const uint64_t innerAt = offset();
  uint8_t inner = 0;
  if (!readByte(inner, wrapperEnd, Bound::kAnnotation))
    return false;
  if (inner == 0xE0)
    return syntax("invalid BVM in a container", innerAt);
  if ((inner >> 4) == 0xE)
    return syntax("malformed annotation", tdAt);
  if (!readHeader(inner, innerAt, wrapperEnd, Bound::kAnnotation, h))
    return false;
  if (h.nop)
    return syntax("malformed annotation", tdAt);
  const uint64_t claimed = addClamped(offset() - innerAt, h.len);
  if (claimed != wrapperEnd - innerAt) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "annotation wrapper indicates the enclosed value's length to be %llu but "
                  "the enclosed value claims to have length %llu",
                  static_cast<unsigned long long>(wrapperEnd - innerAt),
                  static_cast<unsigned long long>(claimed));
    return syntax(buf, tdAt);
  }
  ownAt = innerAt;
  return true;
}

// The current top-level value, when it is a system value rather than the user's, is taken
// in here (absorbed) and the caller moves on: a struct whose first annotation is
// $ion_symbol_table becomes the symbol context. A top-level unannotated symbol whose text is
// $ion_1_0 ($2, or a local symbol with that text) has the marker's text but not its form: a
// system value with no effect, never a user value. Only the four marker bytes reset the
// symbol context. False when reading the value failed.
bool BinaryReader::absorbSystemValue(bool lstAnnotation, bool annotated, bool& absorbed) {
  if (lstAnnotation && type_ == Type::kStruct) {
    auto table = readLocalSymbolTable(*this, symbols_);
    if (!table.ok()) {
      if (state_ != State::kFailed)
        fail(table.error().text);
      return false;
    }
    setSymbols(std::move(table.value()));
    absorbed = true;
    return true;
  }
  if (!annotated && type_ == Type::kSymbol && !isNull_) {
    Symbol s;
    if (!readSymbol(s))
      return false;
    absorbed = s.text && *s.text == "$ion_1_0";
  }
  return true;
}

bool BinaryReader::tooDeep() {
  return fail("ion: value nested too deeply: more than " + num(uint64_t{kMaxDepth}) +
              " levels (offset " + num(cur_.start) + ")");
}

bool BinaryReader::readBool(bool& out) {
  if (!readable(Type::kBool))
    return false;
  out = (cur_.td & 0x0F) == 1;
  return true;
}

// Reads a big-endian magnitude of n bytes; with firstHasSign the top bit of the first byte is
// a sign (an Int field) and is left out. Inline in its three callers, the digits of a
// magnitude beyond 64 bits made out of line.
__attribute__((always_inline)) inline bool
BinaryReader::readMagnitude(const uint8_t* p, size_t n, bool firstHasSign, Int& out, uint64_t at) {
  out.magnitude = 0;
  out.digits.clear();
  out.negative = false;
  if (n == 0)
    return true;
  uint8_t first = p[0];
  if (firstHasSign) {
    out.negative = (first & 0x80) != 0;
    first &= 0x7F;
  }
  size_t skip = 0;
  if (first == 0) {
    skip = 1;
    while (skip < n && p[skip] == 0)
      ++skip;
    first = skip < n ? p[skip] : 0;
  }
  const size_t sig = n - skip;
  if (sig <= 8) {
    uint64_t v = first;
    for (size_t i = skip + 1; i < n; ++i)
      v = (v << 8) | p[i];
    out.magnitude = sig == 0 ? 0 : v;
    return true;
  }
  return readBigMagnitude(p, n, skip, first, firstHasSign, out, at);
}

// readMagnitude's magnitude of sig = n - skip significant bytes, more than 64 bits; first is
// its first significant byte, with the sign bit already cleared.
__attribute__((noinline)) bool BinaryReader::readBigMagnitude(const uint8_t* p, size_t n,
                                                              size_t skip, uint8_t first,
                                                              bool firstHasSign, Int& out,
                                                              uint64_t at) {
  const size_t sig = n - skip;
  if (sig >= kSurelyTooManyDigitBytes)
    return tooManyDigits(at);
  if (skip == 0 && firstHasSign) {
    scratch_.assign(reinterpret_cast<const char*>(p), n);
    scratch_[0] = static_cast<char>(first);
    out.digits = bigDigits(reinterpret_cast<const uint8_t*>(scratch_.data()), n);
  } else {
    out.digits = bigDigits(p + skip, sig);
  }
  if (out.digits.size() > kMaxIntegerDigits) {
    out.digits.clear();
    return tooManyDigits(at);
  }
  return true;
}

bool BinaryReader::readInt(Int& out) {
  if (!readable(Type::kInt))
    return false;
  const size_t n = static_cast<size_t>(repLen());
  if (n > ByteSource::kCapacity)
    return tooManyDigits(cur_.repStart);
  if (!readMagnitude(src_->data(), n, false, out, cur_.repStart))
    return false;
  if ((cur_.td >> 4) == 0x3) {
    if (out.isZero())
      return syntax("integer zero cannot be negative", cur_.start);
    out.negative = true;
  }
  return true;
}

bool BinaryReader::readDecimal(Decimal& out) {
  if (!readable(Type::kDecimal))
    return false;
  const size_t n = static_cast<size_t>(repLen());
  if (n > ByteSource::kCapacity)
    return tooManyDigits(cur_.repStart);
  out.exponent = 0;
  if (n == 0)
    return readMagnitude(nullptr, 0, true, out.coefficient, cur_.repStart);
  const uint8_t* base = src_->data();
  scan::Cursor c{base, base + n};
  int64_t exponent;
  switch (scan::varInt(c, exponent)) {
  case scan::Status::kOk:
    break;
  case scan::Status::kShort:
    return overrun(cur_.end + 1, cur_.end);
  case scan::Status::kTooLarge:
    return syntax("varint too large", cur_.repStart);
  }
  if (exponent < INT32_MIN || exponent > INT32_MAX)
    return syntax("decimal exponent out of range: " + num(exponent), cur_.repStart);
  out.exponent = static_cast<int32_t>(exponent);
  const uint64_t coefAt = cur_.repStart + static_cast<uint64_t>(c.p - base);
  return readMagnitude(c.p, static_cast<size_t>(c.end - c.p), true, out.coefficient, coefAt);
}

bool BinaryReader::readTimestamp() {
  if (!readable(Type::kTimestamp))
    return false;
  const size_t n = static_cast<size_t>(repLen());
  if (n > ByteSource::kCapacity)
    return fail("ion: timestamp too large: more than " + num(uint64_t{ByteSource::kCapacity}) +
                " bytes (offset " + num(cur_.start) + ")");
  const uint8_t* base = src_->data();
  scan::Cursor c{base, base + n};
  auto at = [&] { return cur_.repStart + static_cast<uint64_t>(c.p - base); };
  auto bad = [&](scan::Status s, uint64_t fieldAt, const char* kind) {
    if (s == scan::Status::kShort)
      return overrun(cur_.end + 1, cur_.end);
    return syntax(std::string(kind) + " too large", fieldAt);
  };
  auto outOfRange = [&](const char* what, uint64_t v, uint64_t fieldAt) {
    return syntax("invalid timestamp - " + std::string(what) + " out of range: " + num(v), fieldAt);
  };

  if (commonTimestampHead(base, n)) {
    c.p += 8;
  } else {
    uint64_t fieldAt = at();
    int64_t offsetMinutes;
    if (auto s = scan::varInt(c, offsetMinutes); s != scan::Status::kOk)
      return bad(s, fieldAt, "varint");
    if (offsetMinutes <= -24 * 60 || offsetMinutes >= 24 * 60)
      return syntax("invalid timestamp - offset out of range: " + num(offsetMinutes), fieldAt);

    // Components from the year down to the second: each present only if all before it are.
    static constexpr const char* kNames[] = {"year", "month", "day", "hour", "minute", "second"};
    uint64_t parts[6] = {};
    int count = 0;
    while (count < 6 && c.p < c.end) {
      fieldAt = at();
      if (auto s = scan::varUInt(c, parts[count]); s != scan::Status::kOk)
        return bad(s, fieldAt, "varuint");
      if (!componentInRange(count, parts[count], parts))
        return outOfRange(kNames[count], parts[count], fieldAt);
      ++count;
    }
    if (count == 0)
      return overrun(cur_.end + 1, cur_.end); // the year is required
    if (count == 4)
      return syntax("invalid timestamp - Hour cannot be present without minute", cur_.start);
  }
  if (c.p == c.end || commonFractionValid(c.p, static_cast<size_t>(c.end - c.p)))
    return true;

  const uint64_t fieldAt = at();
  int64_t fracExp;
  if (auto s = scan::varInt(c, fracExp); s != scan::Status::kOk)
    return bad(s, fieldAt, "varint");
  const uint64_t coefAt = at();
  Int coef;
  if (!readMagnitude(c.p, static_cast<size_t>(c.end - c.p), true, coef, coefAt))
    return false;
  if (coef.isZero())
    return true; // zero seconds, whatever the precision
  // The fraction must lie in [0, 1): a positive coefficient with fewer digits than -exponent.
  const size_t digits = coef.digits.empty() ? decimalDigits(coef.magnitude) : coef.digits.size();
  if (fractionInRange(coef.negative, digits, fracExp))
    return true;
  std::string text = coef.negative ? "-" : "";
  text += coef.digits.empty() ? num(coef.magnitude) : coef.digits;
  text += "d" + num(fracExp);
  return syntax("invalid timestamp fraction: " + text, coefAt);
}

bool BinaryReader::readSymbol(Symbol& out) {
  SymbolView symbol;
  if (!readSymbolView(symbol, out))
    return false;
  out.sid = symbol.sid;
  if (symbol.text) {
    if (!out.text)
      out.text.emplace();
    out.text->clear();
    out.text->append(*symbol.text);
  } else {
    out.text.reset();
  }
  return true;
}

// The text is viewed in the symbol table in force, which only a top-level next() can replace.
bool BinaryReader::readSymbolView(SymbolView& out, Symbol&) {
  if (!readable(Type::kSymbol))
    return false;
  const size_t n = static_cast<size_t>(repLen());
  const uint8_t* p = src_->data();
  size_t skip = 0;
  while (skip < n && p[skip] == 0)
    ++skip;
  if (n - skip > 8)
    return syntax("symbol id too large", cur_.start);
  uint64_t v = 0;
  for (size_t i = skip; i < n; ++i)
    v = (v << 8) | p[i];
  // An 8-byte ID with its top bit set reads as a negative ID, which no table holds.
  const auto sid = static_cast<int64_t>(v);
  auto found = lookup(sid);
  if (!found.found)
    return symbolNotFound(sid);
  out.sid = sid;
  out.text = found.text;
  return true;
}

bool BinaryReader::readBytes(std::string& out) {
  std::string_view bytes;
  if (!readBytesView(bytes, out))
    return false;
  if (bytes.data() != out.data()) {
    // clear() and append() copy straight into the existing capacity; assign() takes the
    // general replace path, which costs more than the copy for short strings.
    out.clear();
    out.append(bytes);
  }
  return true;
}

// A value that fits the buffer was buffered whole by next() (bufferScalar), so its bytes are
// viewed where they lie; a larger one is copied into room as it is read.
bool BinaryReader::readBytesView(std::string_view& out, std::string& room) {
  if (!readable(Type::kString, Type::kClob, Type::kBlob))
    return false;
  const uint64_t len = repLen();
  if (len > kMaxLobBytes)
    return fail("ion: string, clob or blob too large: more than " + num(uint64_t{kMaxLobBytes}) +
                " bytes (offset " + num(cur_.start) + ")");
  const size_t n = static_cast<size_t>(len);
  if (n <= ByteSource::kCapacity) {
    out = std::string_view(reinterpret_cast<const char*>(src_->data()), n);
  } else {
    // Larger than the buffer: copy buffer loads straight into room, refilling as we go.
    room.resize(n);
    size_t got = 0;
    while (got < n) {
      if (src_->size() == 0 && !refill())
        return false;
      size_t take = std::min(src_->size(), n - got);
      std::memcpy(room.data() + got, src_->data(), take);
      src_->consume(take);
      got += take;
    }
    out = room;
  }
  if (type_ == Type::kString) {
    size_t bad = scan::invalidUtf8(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    if (bad != out.size())
      return syntax("invalid UTF-8 in a string", cur_.repStart + bad);
  }
  return true;
}

std::unique_ptr<Reader> newBinaryReader(std::unique_ptr<ByteSource> source) {
  return std::make_unique<BinaryReader>(std::move(source));
}

} // namespace ion
