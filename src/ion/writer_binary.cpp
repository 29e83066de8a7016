// The Ion binary encoding of the writer. Lengths come before contents, so each container is
// built in a buffer of its own and framed when it ends, and each top-level value waits in a
// buffer until the local symbol table that declares its new symbols has been written before it.
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include <gmp.h>

#include "ion/writer.h"

namespace ion {

namespace {

constexpr std::string_view kVersionMarker{"\xE0\x01\x00\xEA", 4};
constexpr uint64_t kSidSymbolTable = 3; // $ion_symbol_table
constexpr uint64_t kSidImports = 6;
constexpr uint64_t kSidSymbols = 7;
constexpr uint64_t kFirstLocalSid = 10;

constexpr std::string_view kSystemSymbols[] = {"$ion",    "$ion_1_0", "$ion_symbol_table",
                                               "name",    "version",  "imports",
                                               "symbols", "max_id",   "$ion_shared_symbol_table"};

void varUInt(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  buf[0] = static_cast<char>(buf[0] | 0x80); // the end flag on the last byte written
  while (n > 0) {
    out += buf[--n];
  }
}

void varInt(std::string& out, bool negative, uint64_t magnitude) {
  // The first byte carries the sign and six bits; every later byte seven.
  char buf[11];
  int n = 0;
  while (magnitude >= 0x40) {
    buf[n++] = static_cast<char>(magnitude & 0x7F);
    magnitude >>= 7;
  }
  buf[n++] = static_cast<char>(magnitude | (negative ? 0x40 : 0));
  buf[0] = static_cast<char>(buf[0] | 0x80);
  while (n > 0) {
    out += buf[--n];
  }
}

// The magnitude as a big-endian UInt without leading zero bytes (empty for zero).
std::string uintBytes(std::string_view digits) {
  std::string out;
  if (digits.size() <= 19) {
    uint64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    for (; v != 0; v >>= 8) {
      out.insert(out.begin(), static_cast<char>(v & 0xFF));
    }
    return out;
  }
  mpz_t z;
  mpz_init_set_str(z, std::string(digits).c_str(), 10);
  out.resize((mpz_sizeinbase(z, 2) + 7) / 8);
  size_t count = 0;
  mpz_export(out.data(), &count, 1, 1, 1, 0, z);
  out.resize(count);
  mpz_clear(z);
  return out;
}

// A sign-and-magnitude Int field: a spare leading byte when the top bit is taken.
std::string intBytes(bool negative, std::string_view digits) {
  std::string mag = uintBytes(digits);
  if (mag.empty() ? negative : (static_cast<uint8_t>(mag[0]) & 0x80) != 0) {
    mag.insert(mag.begin(), '\0');
  }
  if (negative) {
    mag[0] = static_cast<char>(mag[0] | 0x80);
  }
  return mag;
}

// Type descriptor, length and representation, by the general length rule.
std::string typed(uint8_t type, std::string_view rep) {
  std::string out;
  out.reserve(rep.size() + 6);
  if (rep.size() < 14) {
    out += static_cast<char>(type << 4 | rep.size());
  } else {
    out += static_cast<char>(type << 4 | 14);
    varUInt(out, rep.size());
  }
  out += rep;
  return out;
}

uint8_t typeCode(Type type) {
  switch (type) {
  case Type::kNull:
    return 0x0;
  case Type::kBool:
    return 0x1;
  case Type::kInt:
    return 0x2;
  case Type::kFloat:
    return 0x4;
  case Type::kDecimal:
    return 0x5;
  case Type::kTimestamp:
    return 0x6;
  case Type::kSymbol:
    return 0x7;
  case Type::kString:
    return 0x8;
  case Type::kClob:
    return 0x9;
  case Type::kBlob:
    return 0xA;
  case Type::kList:
    return 0xB;
  case Type::kSexp:
    return 0xC;
  case Type::kStruct:
    return 0xD;
  }
  return 0;
}

} // namespace

uint64_t BinaryWriter::sidOf(const Token& token) {
  if (token.sid >= 0) {
    return static_cast<uint64_t>(token.sid);
  }
  for (size_t i = 0; i < std::size(kSystemSymbols); ++i) {
    if (kSystemSymbols[i] == token.text) {
      return i + 1;
    }
  }
  auto [it, added] = index_.try_emplace(token.text, 0);
  if (added) {
    it->second = kFirstLocalSid + declared_.size() + pending_.size();
    pending_.push_back(token.text);
  }
  return it->second;
}

void BinaryWriter::put(const Head& head, std::string_view value) {
  std::optional<uint64_t> field;
  if (head.field) {
    field = sidOf(*head.field);
  }
  std::vector<uint64_t> annotations;
  for (const Token& a : head.annotations) {
    annotations.push_back(sidOf(a));
  }
  place(field, annotations, value);
}

void BinaryWriter::place(const std::optional<uint64_t>& field,
                         const std::vector<uint64_t>& annotations, std::string_view value) {
  std::string& out = open_.empty() ? top_ : open_.back().bytes;
  if (field) {
    varUInt(out, *field);
  }
  if (annotations.empty()) {
    out += value;
    return;
  }
  std::string sids;
  for (uint64_t a : annotations) {
    varUInt(sids, a);
  }
  std::string wrapped;
  varUInt(wrapped, sids.size());
  wrapped += sids;
  wrapped += value;
  out += typed(0xE, wrapped);
}

void BinaryWriter::emitNull(const Head& head, Type type) {
  char descriptor = static_cast<char>(typeCode(type) << 4 | 0x0F);
  put(head, std::string_view(&descriptor, 1));
}

void BinaryWriter::emitBool(const Head& head, bool value) {
  put(head, value ? "\x11" : "\x10");
}

void BinaryWriter::emitInt(const Head& head, bool negative, std::string_view digits) {
  put(head, typed(negative ? 0x3 : 0x2, uintBytes(digits)));
}

void BinaryWriter::emitFloat(const Head& head, double value, bool is32) {
  char rep[8];
  size_t n = is32 ? 4 : 8;
  uint64_t bits =
      is32 ? std::bit_cast<uint32_t>(static_cast<float>(value)) : std::bit_cast<uint64_t>(value);
  for (size_t i = 0; i < n; ++i) {
    rep[i] = static_cast<char>(bits >> (8 * (n - 1 - i)));
  }
  put(head, typed(0x4, std::string_view(rep, n)));
}

void BinaryWriter::emitDecimal(const Head& head, bool negative, std::string_view digits,
                               int32_t exponent) {
  if (!negative && digits == "0" && exponent == 0) {
    put(head, "\x50"); // 0d0 has a representation of its own
    return;
  }
  std::string rep;
  varInt(rep, exponent < 0, exponent < 0 ? -static_cast<int64_t>(exponent) : exponent);
  rep += intBytes(negative, digits);
  put(head, typed(0x5, rep));
}

void BinaryWriter::emitTimestamp(const Head& head, const TimestampFields& local) {
  using P = TimestampFields::Precision;
  TimestampFields t = utcFields(local);
  std::string rep;
  if (t.offsetMinutes) {
    int off = *t.offsetMinutes;
    varInt(rep, off < 0, static_cast<uint64_t>(off < 0 ? -off : off));
  } else {
    rep += '\xC0'; // -0: the offset is unknown
  }
  varUInt(rep, static_cast<uint64_t>(t.year));
  if (t.precision >= P::kMonth) {
    varUInt(rep, static_cast<uint64_t>(t.month));
  }
  if (t.precision >= P::kDay) {
    varUInt(rep, static_cast<uint64_t>(t.day));
  }
  if (t.precision >= P::kMinute) {
    varUInt(rep, static_cast<uint64_t>(t.hour));
    varUInt(rep, static_cast<uint64_t>(t.minute));
  }
  if (t.precision >= P::kSecond) {
    varUInt(rep, static_cast<uint64_t>(t.second));
    if (!t.fraction.empty()) {
      // .0120 is 120 x 10^-4: the places are the exponent, a zero coefficient is left out.
      varInt(rep, true, t.fraction.size());
      size_t lead = t.fraction.find_first_not_of('0');
      if (lead != std::string::npos) {
        rep += intBytes(false, std::string_view(t.fraction).substr(lead));
      }
    }
  }
  put(head, typed(0x6, rep));
}

void BinaryWriter::emitSymbol(const Head& head, const Token& symbol) {
  uint64_t sid = sidOf(symbol);
  std::string rep;
  for (; sid != 0; sid >>= 8) {
    rep.insert(rep.begin(), static_cast<char>(sid & 0xFF));
  }
  put(head, typed(0x7, rep));
}

void BinaryWriter::emitText(const Head& head, Type type, std::string_view bytes) {
  put(head, typed(typeCode(type), bytes));
}

void BinaryWriter::emitBegin(const Head& head, Type type) {
  Open open{type, {}, {}, {}};
  if (head.field) {
    open.field = sidOf(*head.field);
  }
  for (const Token& a : head.annotations) {
    open.annotations.push_back(sidOf(a));
  }
  open_.push_back(std::move(open));
}

void BinaryWriter::emitEnd(Type type) {
  Open open = std::move(open_.back());
  open_.pop_back();
  // An empty struct is D0; L = 1 (sorted fields) is never used, and a non-empty struct is at
  // least two bytes, so the general rule never produces it.
  place(open.field, open.annotations, typed(typeCode(type), open.bytes));
}

void BinaryWriter::emitTopLevelDone() {
  if (!markerWritten_ || markerPending_) {
    out_ += kVersionMarker;
    markerWritten_ = true;
    markerPending_ = false;
  }
  if (!pending_.empty()) {
    // $ion_symbol_table::{imports:$ion_symbol_table, symbols:[...]}; the imports field, which
    // keeps the symbols declared before, is left out for the first table after a marker.
    std::string strings;
    for (const std::string& s : pending_) {
      strings += typed(0x8, s);
    }
    std::string fields;
    if (!declared_.empty()) {
      varUInt(fields, kSidImports);
      fields += typed(0x7, std::string_view("\x03", 1));
    }
    varUInt(fields, kSidSymbols);
    fields += typed(0xB, strings);
    std::string wrapped;
    varUInt(wrapped, 1);
    varUInt(wrapped, kSidSymbolTable);
    wrapped += typed(0xD, fields);
    out_ += typed(0xE, wrapped);
    for (std::string& s : pending_) {
      declared_.push_back(std::move(s));
    }
    pending_.clear();
  }
  out_ += top_;
  top_.clear();
}

void BinaryWriter::emitVersionMarker() {
  if (!markerWritten_) {
    return; // the stream's own marker comes first anyway
  }
  markerPending_ = true;
  declared_.clear();
  index_.clear();
}

std::string BinaryWriter::takeOutput(bool finishing) {
  if (finishing && (!markerWritten_ || markerPending_)) {
    out_ += kVersionMarker;
    markerWritten_ = true;
    markerPending_ = false;
  }
  return std::exchange(out_, {});
}

} // namespace ion
