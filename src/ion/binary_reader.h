// BinaryReader: the Ion 1.0 binary reader, declared here so that a caller that knows it holds
// one (the converter's decoder) calls it directly and the short paths of next() and the
// accessors inline into its loop. Owns the stream position, the container stack, the symbol
// table in force and the failure state; may call base, the rest of ion and GMP (in its .cpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ion/binary_scan.h"
#include "ion/limits.h"
#include "ion/reader.h"

namespace ion {

// What the reader's inline paths need besides the class itself.
namespace binary {

inline constexpr uint64_t kNoBound = UINT64_MAX;

// a + b, or UINT64_MAX when that overflows: a declared length near 2^64 must not wrap round
// to an end before the start.
inline uint64_t addClamped(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Type descriptors that the fast path of next() takes: the length is L (or 0 for a typed
// null) or, with L = 14, a VarUInt that follows. Everything else (version markers, padding,
// annotation wrappers, ordered structs, invalid descriptors, odd float sizes) takes the slow
// path, which reports each case.
enum : uint8_t { kSlow = 0, kLengthInL = 1, kLengthFollows = 2, kNoLength = 3 };
constexpr std::array<uint8_t, 256> makeDescriptorKinds() {
  std::array<uint8_t, 256> k{};
  for (int td = 0; td < 256; ++td) {
    const int t = td >> 4, l = td & 15;
    // A bool keeps its value in L; a null of any type has no representation.
    uint8_t kind = (t == 0x1 || l == 15) ? kNoLength : l == 14 ? kLengthFollows : kLengthInL;
    if ((t == 0 && l != 15) || t >= 0xE || (t == 0x1 && l > 1 && l < 15) || (t == 0x3 && l == 0) ||
        (t == 0x4 && l != 0 && l != 4 && l != 8 && l != 15) || (t == 0x6 && l <= 1) ||
        (t == 0xD && l == 1))
      kind = kSlow;
    k[td] = kind;
  }
  return k;
}
inline constexpr std::array<uint8_t, 256> kDescriptorKinds = makeDescriptorKinds();

} // namespace binary

class BinaryReader final : public Reader {
public:
  explicit BinaryReader(std::unique_ptr<ByteSource> source) : src_(std::move(source)) {
    fieldName_ = &field_;
    frames_.reserve(kMaxDepth);
  }

  bool next() override;
  const base::Error* failure() const override {
    return state_ == State::kFailed ? &error_ : nullptr;
  }
  // The name's view, without the virtual call to fieldName() that the interface's makes.
  std::optional<std::string_view> fieldText() const override { return textOf(*fieldName_); }

  bool readBool(bool& out) override;
  bool readInt(Int& out) override;
  bool readFloat(double& out) override;
  bool readDecimal(Decimal& out) override;
  bool readTimestamp() override;
  bool readSymbol(Symbol& out) override;
  bool readSymbolView(SymbolView& out, Symbol& room) override;
  bool readBytes(std::string& out) override;
  bool readBytesView(std::string_view& out, std::string& room) override;

  bool stepIn() override;
  bool stepOut() override;
  size_t depth() const override { return frames_.size(); }
  const SymbolTable& symbols() const override { return symbols_; }
  uint64_t position() const override { return offset(); }
  uint64_t topLevelStart() const override { return topStart_; }

private:
  enum class State : uint8_t { kReady, kEnded, kFailed };
  // What running into a bound means for the field being read.
  enum class Bound : uint8_t { kContainer, kAnnotation };

  struct Frame {
    uint64_t end;
    bool isStruct;
  };

  // The value next() stopped on. Its header is consumed: while it is unread, the source's
  // offset() equals repStart.
  struct Value {
    uint64_t start = 0;    // offset of its own type descriptor (inside any wrapper)
    uint64_t repStart = 0; // offset of its representation
    uint64_t end = 0;      // offset just past it
    uint8_t td = 0;        // its own type descriptor (inside the wrapper, when annotated)
  };

  // A parsed type descriptor and length.
  struct Header {
    uint8_t td = 0;
    uint64_t len;
    bool nop;
  };

  uint64_t offset() const { return src_->offset(); }
  uint64_t bound() const { return frames_.empty() ? binary::kNoBound : frames_.back().end; }
  uint64_t repLen() const { return cur_.end - cur_.repStart; }

  bool fail(std::string text) {
    state_ = State::kFailed;
    error_.text = std::move(text);
    return false;
  }
  bool syntax(const std::string& message, uint64_t at);
  bool invalidTag(uint8_t td, uint64_t at);
  bool overrun(uint64_t needEnd, uint64_t end);
  // Out of line and cold: the accessors check for misuse at every call, and building the
  // text in place would make each of them save registers and set up a frame first.
  __attribute__((noinline, cold)) bool misuse(const char* what);
  bool tooManyDigits(uint64_t at);
  __attribute__((noinline, cold)) bool tooDeep();

  bool refill();
  bool skipTo(uint64_t target); // target >= offset()
  bool skipSlow(uint64_t target);
  bool readByte(uint8_t& out, uint64_t limit, Bound kind);
  bool readVarUInt(uint64_t& out, uint64_t limit, Bound kind);
  bool hitBound(uint64_t needEnd, uint64_t limit, Bound kind) {
    if (kind == Bound::kAnnotation)
      return syntax("malformed annotation", valueStart_);
    return overrun(needEnd, limit);
  }
  bool readHeader(uint8_t td, uint64_t tdAt, uint64_t limit, Bound kind, Header& h);
  bool nextSlow();
  // What reading the head of the next item came to.
  enum class Head : uint8_t {
    kValue,  // a value's head, in the ValueHead
    kPassed, // a version marker or padding, read through: the next item follows
    kFailed, // state_ and error_ say why
  };
  // The head of a value: its field name's symbol ID (in a struct), where its type descriptor
  // is (tdAt; ownAt, its own descriptor's, lies further on inside an annotation wrapper),
  // where it ends, and whether its first annotation is $ion_symbol_table at the top level.
  struct ValueHead {
    uint64_t fieldSid = 0;
    uint64_t tdAt = 0;
    uint64_t ownAt = 0;
    uint64_t end = 0;
    Header h;
    bool lstAnnotation = false;
  };
  bool beginTopLevel(uint64_t start);
  bool endWithin(uint64_t limit, ValueHead& v);
  bool topLevelFits(bool top, const ValueHead& v);
  Head readHeadSlowly(uint64_t limit, bool top, bool inStruct, ValueHead& v);
  bool takeValue(const ValueHead& v, uint64_t start, bool top, bool inStruct, bool& absorbed);
  bool readAnnotationWrapper(uint64_t tdAt, uint64_t wrapperEnd, bool top, Header& h,
                             uint64_t& ownAt, bool& lstAnnotation);
  bool absorbSystemValue(bool lstAnnotation, bool annotated, bool& absorbed);
  bool bufferScalar(uint64_t len);
  bool tooManyValues(uint64_t at);
  void setCurrent(uint64_t at, uint64_t end, uint8_t td) {
    static constexpr Type kTypes[16] = {
        Type::kNull,      Type::kBool,   Type::kInt,    Type::kInt,  Type::kFloat, Type::kDecimal,
        Type::kTimestamp, Type::kSymbol, Type::kString, Type::kClob, Type::kBlob,  Type::kList,
        Type::kSexp,      Type::kStruct, Type::kNull,   Type::kNull};
    cur_.start = at;
    cur_.repStart = offset();
    cur_.end = end;
    cur_.td = td;
    type_ = kTypes[td >> 4];
    isNull_ = (td & 0x0F) == 0x0F;
    onValue_ = true;
  }
  bool fastHeader(uint64_t limit, bool inStruct, uint64_t& fieldSid, uint64_t& tdAt, Header& h);
  // Counts the value whose own type descriptor is at ownAt (tdAt, where its head starts, names
  // it in failures), makes it the current one and buffers it when it is a scalar.
  __attribute__((always_inline)) bool enterValue(uint64_t tdAt, uint64_t ownAt, uint64_t end,
                                                 const Header& h) {
    if (++valueCount_ > kMaxValueCount)
      return tooManyValues(tdAt);
    setCurrent(ownAt, end, h.td);
    if (h.len > src_->size())
      return bufferScalar(h.len);
    return true;
  }
  bool nameAndEnterValue(uint64_t fieldSid, uint64_t tdAt, uint64_t end, Header h);
  bool versionMarker(uint64_t at);
  bool resolve(uint64_t sid, uint64_t at, std::optional<std::string_view>& text);
  // SymbolTable::lookup through a small cache of the lowest IDs, which is what nearly every
  // field name and symbol value uses.
  SymbolTable::Lookup lookup(int64_t sid);
  void setSymbols(SymbolTable table) {
    symbols_ = std::move(table);
    if (++generation_ == 0) { // after 2^32 tables an old entry could look current again
      for (CachedSymbol& c : cache_)
        c.generation = 0;
      generation_ = 1;
    }
  }
  bool symbolNotFound(int64_t sid);
  // True when the current value is unread, non-null and of one of the given type codes.
  bool readable(Type t1, Type t2 = Type::kNull, Type t3 = Type::kNull);
  bool readMagnitude(const uint8_t* p, size_t n, bool firstHasSign, Int& out, uint64_t at);
  bool readBigMagnitude(const uint8_t* p, size_t n, size_t skip, uint8_t first, bool firstHasSign,
                        Int& out, uint64_t at);

  std::unique_ptr<ByteSource> src_;
  SymbolTable symbols_;
  std::vector<Frame> frames_;
  Value cur_;
  bool onValue_ = false; // cur_ is a value of the current level not yet skipped
  FieldName field_;      // the name of a field whose ID is not cached; otherwise fieldName_ points
                         // at a cached one
  State state_ = State::kReady;
  base::Error error_;
  uint64_t valueStart_ = 0; // where the value being read starts, for failure offsets
  uint64_t topStart_ = 0;   // where the top-level value (or system value) being read starts
  size_t valueCount_ = 0;   // values read in the current top-level value
  std::string scratch_;     // a masked copy of a big signed magnitude

  // Entries are valid when their generation is the table's: a new table invalidates them all
  // at once without touching them.
  static constexpr size_t kCachedIds = 1024;
  struct CachedSymbol {
    uint32_t generation = 0;
    bool found = false;
    bool known = false;
    bool nameReady = false; // name holds this ID as a field name
    std::string_view text;
    FieldName name;
  };
  CachedSymbol& cached(size_t sid) {
    CachedSymbol& c = cache_[sid];
    if (c.generation != generation_) {
      auto found = symbols_.lookup(static_cast<int64_t>(sid));
      c.generation = generation_;
      c.found = found.found;
      c.known = found.text.has_value();
      c.text = found.text.value_or(std::string_view());
      c.nameReady = false;
    }
    return c;
  }
  bool setFieldName(uint64_t sid, uint64_t at);
  bool cachedFieldName(uint64_t sid);
  bool setFieldNameSlow(uint64_t sid, uint64_t at);
  std::vector<CachedSymbol> cache_ = std::vector<CachedSymbol>(kCachedIds);
  uint32_t generation_ = 1;
};

inline bool BinaryReader::skipTo(uint64_t target) {
  const uint64_t at = offset();
  if (target - at <= src_->size()) { // also when already there
    src_->consume(static_cast<size_t>(target - at));
    return true;
  }
  return skipSlow(target);
}

// Field names of low IDs are made once per symbol table and handed out by reference, so that
// reading a struct copies no text. A name handed out (fieldName(), and fieldText()'s view of
// it) stays valid until the reader moves again, as the interface promises: a cache entry's
// name is made again only after a new symbol table came in, which only a top-level next() can
// read (a local table or a version marker, both found only at the top level), and field_ is
// overwritten only by the next field's name.
__attribute__((always_inline)) inline bool BinaryReader::cachedFieldName(uint64_t sid) {
  if (sid < kCachedIds) {
    const CachedSymbol& c = cache_[static_cast<size_t>(sid)];
    if (c.generation == generation_ && c.nameReady) {
      fieldName_ = &c.name;
      return true;
    }
  }
  return false;
}

// Reads the field name, type descriptor and length straight from the buffer when all of them
// are there and the descriptor is a plain one. Consumes nothing and returns false otherwise,
// leaving every case that needs checking to the slow path.
__attribute__((always_inline)) inline bool BinaryReader::fastHeader(uint64_t limit, bool inStruct,
                                                                    uint64_t& fieldSid,
                                                                    uint64_t& tdAt, Header& h) {
  const uint8_t* const begin = src_->data();
  scan::Cursor c{begin, begin + std::min<uint64_t>(src_->size(), limit - offset())};
  if (inStruct && scan::varUInt(c, fieldSid) != scan::Status::kOk)
    return false;
  if (c.p == c.end)
    return false;
  tdAt = offset() + static_cast<uint64_t>(c.p - begin);
  const uint8_t td = *c.p++;
  const uint8_t kind = binary::kDescriptorKinds[td];
  if (kind == binary::kSlow)
    return false;
  if (kind == binary::kLengthInL) {
    h.len = td & 0x0F;
  } else if (kind == binary::kNoLength) {
    h.len = 0;
  } else if (scan::varUInt(c, h.len) != scan::Status::kOk) {
    return false;
  }
  h.td = td;
  h.nop = false;
  src_->consume(static_cast<size_t>(c.p - begin));
  return true;
}

// Forced inline, like readFloat, stepIn and stepOut below: the decoder's loop calls them at
// every value and GCC would not inline them on its own. Calls through ion::Reader take the
// copy out of line.
__attribute__((always_inline)) inline bool BinaryReader::next() {
  if (state_ != State::kReady)
    return false;
  if (onValue_) {
    if (!skipTo(cur_.end))
      return false;
    onValue_ = false;
  }
  if (frames_.empty())
    return nextSlow();
  // Inside a container, a plain value whose header is buffered takes this short road; every
  // other case, and every failure report, goes through nextSlow().
  const Frame& frame = frames_.back();
  uint64_t fieldSid = 0;
  uint64_t tdAt;
  Header h;
  if (offset() >= frame.end)
    return false; // the end of the container
  if (!fastHeader(frame.end, frame.isStruct, fieldSid, tdAt, h))
    return nextSlow();
  const uint64_t end = binary::addClamped(offset(), h.len);
  if (end > frame.end) {
    valueStart_ = tdAt;
    return overrun(end, frame.end);
  }
  // A field name not made yet is left to a call out of line, so that this road, taken by
  // nearly every value, makes no call of its own.
  if (frame.isStruct && !cachedFieldName(fieldSid))
    return nameAndEnterValue(fieldSid, tdAt, end, h);
  return enterValue(tdAt, tdAt, end, h);
}

inline bool BinaryReader::readable(Type t1, Type t2, Type t3) {
  if (state_ != State::kReady)
    return false;
  if (!onValue_ || isNull_ || (type_ != t1 && type_ != t2 && type_ != t3) ||
      offset() != cur_.repStart)
    return misuse("accessor does not match the current value");
  return true;
}

__attribute__((always_inline)) inline bool BinaryReader::readFloat(double& out) {
  if (!readable(Type::kFloat))
    return false;
  const uint8_t* p = src_->data();
  switch (repLen()) {
  case 0:
    out = 0.0;
    return true;
  case 4: {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::little)
      bits = __builtin_bswap32(bits);
    out = static_cast<double>(std::bit_cast<float>(bits));
    return true;
  }
  default: {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    if constexpr (std::endian::native == std::endian::little)
      bits = __builtin_bswap64(bits);
    out = std::bit_cast<double>(bits);
    return true;
  }
  }
}

__attribute__((always_inline)) inline bool BinaryReader::stepIn() {
  if (state_ != State::kReady)
    return false;
  if (!onValue_ || isNull_ ||
      (type_ != Type::kList && type_ != Type::kSexp && type_ != Type::kStruct))
    return misuse("stepIn without a list, sexp or struct");
  if (frames_.size() >= kMaxDepth)
    return tooDeep();
  frames_.push_back({cur_.end, type_ == Type::kStruct});
  onValue_ = false;
  return true;
}

__attribute__((always_inline)) inline bool BinaryReader::stepOut() {
  if (state_ != State::kReady)
    return false;
  if (frames_.empty())
    return misuse("stepOut at the top level");
  if (!skipTo(frames_.back().end))
    return false;
  frames_.pop_back();
  onValue_ = false;
  return true;
}

} // namespace ion
