// renderJson: writes the whole text into one std::string, walking the pre-order nodes with an
// explicit stack, so the depth of a value never reaches the thread's stack.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "convert/convert.h"

namespace convert {
namespace {

// What the escaper must look at: 0 copies the byte, 1 is a short escape or \u00XX, 2 starts a
// UTF-8 sequence to check.
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b)
    t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b)
    t[b] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The small writes below run a few dozen times per value; left to itself GCC calls them.
#define IONRELAY_INLINE inline __attribute__((always_inline))

// The message being written. Each write first makes room and then copies with a raw pointer,
// since a value is hundreds of small pieces and std::string's append checks cost more than
// the copies themselves.
class Out {
public:
  explicit Out(size_t estimate) {
    buf_.resize(estimate < 64 ? 64 : estimate);
    w_ = buf_.data();
    end_ = w_ + buf_.size();
  }
  // Room for n more bytes at the returned pointer; advance() then commits what was written.
  IONRELAY_INLINE char* room(size_t n) {
    if (static_cast<size_t>(end_ - w_) < n)
      grow(n);
    return w_;
  }
  IONRELAY_INLINE void advance(size_t n) { w_ += n; }
  IONRELAY_INLINE void put(char c) {
    room(1);
    *w_++ = c;
  }
  IONRELAY_INLINE void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    w_ += n;
  }
  IONRELAY_INLINE void put(std::string_view s) { put(s.data(), s.size()); }
  template <size_t N> IONRELAY_INLINE void lit(const char (&s)[N]) { put(s, N - 1); }
  void fill(char c, size_t n) {
    std::memset(room(n), c, n);
    w_ += n;
  }
  std::string take() {
    buf_.resize(static_cast<size_t>(w_ - buf_.data()));
    return std::move(buf_);
  }

private:
  __attribute__((noinline)) void grow(size_t n) {
    size_t used = static_cast<size_t>(w_ - buf_.data());
    buf_.resize(std::max(buf_.size() * 2, used + n));
    w_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  std::string buf_;
  char* w_;
  char* end_;
};

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF), or 0 when the byte at p does not start one.
size_t wellFormedLength(const uint8_t* p, const uint8_t* end) {
  size_t avail = static_cast<size_t>(end - p);
  uint8_t b = p[0];
  auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF)
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3 || !cont(p[2]))
      return 0;
    uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3]))
      return 0;
    uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

void writeString(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  out.put('"');
  while (p < end) {
    const uint8_t* run = p;
    while (p < end && kByteClass[*p] == 0)
      ++p;
    out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end)
      break;
    uint8_t b = *p;
    if (kByteClass[b] == 1) {
      switch (b) {
      case '"':
        out.lit("\\\"");
        break;
      case '\\':
        out.lit("\\\\");
        break;
      case '\b':
        out.lit("\\b");
        break;
      case '\t':
        out.lit("\\t");
        break;
      case '\n':
        out.lit("\\n");
        break;
      case '\f':
        out.lit("\\f");
        break;
      case '\r':
        out.lit("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
        out.put(esc, 6);
      }
      }
      ++p;
      continue;
    }
    size_t n = wellFormedLength(p, end);
    if (n == 0) {
      // Each byte outside a well-formed sequence is replaced on its own, so a broken sequence
      // costs exactly as many replacement characters as it has bytes.
      out.lit("\\ufffd");
      ++p;
    } else if (n == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source, so they are escaped for browsers.
      out.lit(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.put(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out.put('"');
}

void writeBase64(Out& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t length = 2 + (n + 2) / 3 * 4;
  char* w = out.room(length);
  *w++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = kAlphabet[(v >> 6) & 63];
    w[3] = kAlphabet[v & 63];
    w += 4;
  }
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    w[3] = '=';
    w += 4;
  }
  *w = '"';
  out.advance(length);
}

void writeUnsigned(Out& out, uint64_t v) {
  char* w = out.room(20);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 20, v).ptr - w));
}

void writeSigned(Out& out, int64_t v) {
  char* w = out.room(20);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 20, v).ptr - w));
}

// The shortest significant digits that read back as a finite, non-zero magnitude m, and the
// decimal exponent of the first one.
struct ShortestDigits {
  char digits[24];
  size_t count = 0;
  int exponent = 0;
};

// Powers of ten that binary64 holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most readings are short decimals (21.34, 0.4886), and for those the digits come from one
// multiplication and one check instead of the general algorithm. A candidate r / 10^k with
// r < 2^53 and k <= 22 reads back exactly when the division of the two exact doubles gives m,
// since that division rounds correctly like reading the text does. Two different decimals of
// at most 15 significant digits never read as the same binary64 number (within the normal
// range), so a candidate of at most 15 digits that reads back is the only one of its length
// and none shorter exists: it is the shortest. Anything else takes std::to_chars.
bool shortDecimalDigits(double m, ShortestDigits& out) {
  if (!(m >= 1e-6 && m < 1e15))
    return false;
  // floor(log10(m)), or one less: log10(2) is just above 78913 / 2^18.
  int binaryExponent = std::ilogb(m);
  int e = binaryExponent >= 0 ? (binaryExponent * 78913) >> 18
                              : -((-binaryExponent * 78913 + (1 << 18) - 1) >> 18);
  int k = 14 - e; // scales m to 15 digits (16 when e was one too small)
  if (k < 0 || k > 22)
    return false;
  double scaled = m * kExactPow10[k];
  if (scaled >= 1e15 && k > 0)
    scaled = m * kExactPow10[--k];
  if (!(scaled < 1e15))
    return false;
  double rounded = std::nearbyint(scaled);
  if (rounded / kExactPow10[k] != m)
    return false;
  auto r = static_cast<uint64_t>(rounded);
  while (r % 10 == 0) // r > 0, since m is at least 1e-6 and k at least 6 then
    r /= 10, --k;
  char* end = std::to_chars(out.digits, out.digits + sizeof out.digits, r).ptr;
  out.count = static_cast<size_t>(end - out.digits);
  out.exponent = static_cast<int>(out.count) - 1 - k;
  return true;
}

void shortestDigits(double m, ShortestDigits& out) {
  if (shortDecimalDigits(m, out))
    return;
  // Scientific form yields the shortest round-trip digits as d[.ddd]e±XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific);
  const char* p = buf;
  out.count = 0;
  while (*p != 'e') {
    if (*p != '.')
      out.digits[out.count++] = *p;
    ++p;
  }
  ++p; // 'e'
  bool negative = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  out.exponent = negative ? -exp : exp;
}

// Finite x: the shortest digits that read back as x, in exponent form below 1e-6 and from
// 1e21 on, in plain form between.
void writeFloat(Out& out, double x) {
  if (x == 0) {
    if (std::signbit(x))
      out.lit("-0");
    else
      out.put('0');
    return;
  }
  if (x < 0)
    out.put('-');
  double magnitude = std::fabs(x);
  ShortestDigits s;
  shortestDigits(magnitude, s);
  const char* digits = s.digits;
  size_t count = s.count;
  int exp = s.exponent;
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.put(digits[0]);
    if (count > 1) {
      out.put('.');
      out.put(digits + 1, count - 1);
    }
    out.put('e');
    out.put(exp < 0 ? '-' : '+');
    writeUnsigned(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
    return;
  }
  int point = exp + 1; // digits before the decimal point
  if (point <= 0) {
    out.lit("0.");
    out.fill('0', static_cast<size_t>(-point));
    out.put(digits, count);
  } else if (static_cast<size_t>(point) >= count) {
    out.put(digits, count);
    out.fill('0', static_cast<size_t>(point) - count);
  } else {
    out.put(digits, static_cast<size_t>(point));
    out.put('.');
    out.put(digits + point, count - static_cast<size_t>(point));
  }
}

// A vector that keeps its first N items inline, so that a typical value renders without
// allocating for the renderer's own bookkeeping. Shrinks only through resize().
template <class T, size_t N> class SmallVec {
public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_.empty() ? inline_ : heap_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  IONRELAY_INLINE void push_back(const T& v) {
    if (size_ == N && heap_.empty())
      heap_.assign(inline_, inline_ + N);
    if (heap_.empty())
      inline_[size_] = v;
    else if (size_ < heap_.size())
      heap_[size_] = v;
    else
      heap_.push_back(v);
    ++size_;
  }
  void pop_back() { --size_; }
  void resize(size_t n) { size_ = n; }

private:
  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

} // namespace

class Renderer {
public:
  // Base64 grows bytes by a third and most nodes need a few characters; a value that escapes
  // much still grows the buffer only a few times.
  explicit Renderer(const DecodedValue& value)
      : v_(value), nodes_(value.nodes_),
        out_(value.bytes_.size() + value.bytes_.size() / 3 + value.nodes_.size() * 12 + 16) {}

  base::Result<std::string> run() {
    if (nodes_.empty())
      return base::Error{"json: empty value"};
    if (!writeValue(0))
      return failure();
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.pos == f.end) {
        out_.put(f.map ? '}' : ']');
        if (f.map)
          order_.resize(f.orderBegin);
        stack_.pop_back();
        continue;
      }
      if (f.started)
        out_.put(',');
      f.started = true;
      uint32_t child;
      if (f.map) {
        child = order_[f.pos++];
        writeString(out_, text(nodes_[child].key));
        out_.put(':');
      } else {
        child = f.pos;
        f.pos = sibling(child);
      }
      if (!writeValue(child)) // may push, so f is not used after this
        return failure();
    }
    return out_.take();
  }

private:
  using Kind = DecodedValue::Kind;
  using Node = DecodedValue::Node;

  struct Frame {
    bool map;
    bool started;
    uint32_t pos; // list: index of the next child; map: position in order_
    uint32_t end; // list: end of the subtree; map: end of its members in order_
    uint32_t orderBegin;
  };

  std::string_view text(DecodedValue::Span s) const {
    return std::string_view(v_.bytes_).substr(s.offset, s.length);
  }
  uint32_t subtreeEnd(uint32_t i) const {
    const Node& n = nodes_[i];
    if (n.kind != Kind::kList && n.kind != Kind::kMap)
      return i + 1;
    // A container that was never ended reaches to the last node.
    return n.end == 0 ? static_cast<uint32_t>(nodes_.size()) : n.end;
  }
  uint32_t sibling(uint32_t i) const { return subtreeEnd(i); }

  base::Result<std::string> failure() const { return base::Error{failText_}; }

  void writeDigits(const Node& n) {
    if (n.text.length != 0)
      out_.put(text(n.text));
    else
      writeUnsigned(out_, n.magnitude);
  }

  void writeDecimal(const Node& n) {
    bool zero = n.text.length == 0 && n.magnitude == 0;
    if (zero) {
      out_.put('0');
      return;
    }
    char buf[24];
    std::string_view d;
    if (n.text.length != 0) {
      d = text(n.text);
    } else {
      auto r = std::to_chars(buf, buf + sizeof buf, n.magnitude);
      d = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    if (n.flag)
      out_.put('-');
    if (n.exponent >= 0) {
      out_.put(d);
      out_.fill('0', static_cast<size_t>(n.exponent));
      return;
    }
    uint64_t k = static_cast<uint64_t>(-static_cast<int64_t>(n.exponent));
    std::string_view whole, frac;
    size_t leadingZeros = 0;
    if (d.size() > k) {
      whole = d.substr(0, d.size() - k);
      frac = d.substr(d.size() - k);
    } else {
      leadingZeros = k - d.size();
      frac = d;
    }
    while (!frac.empty() && frac.back() == '0')
      frac.remove_suffix(1);
    if (whole.empty())
      out_.put('0');
    else
      out_.put(whole);
    if (frac.empty())
      return; // only when whole held digits, since a non-zero coefficient has one
    out_.put('.');
    out_.fill('0', leadingZeros);
    out_.put(frac);
  }

  // Writes node i, or opens its frame. False (with failText_) for a NaN or an infinity.
  bool writeValue(uint32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
    case Kind::kNull:
      out_.lit("null");
      return true;
    case Kind::kBool:
      if (n.flag)
        out_.lit("true");
      else
        out_.lit("false");
      return true;
    case Kind::kInteger:
      if (n.flag)
        out_.put('-');
      writeDigits(n);
      return true;
    case Kind::kFloat:
      if (std::isnan(n.number)) {
        failText_ = "json: unsupported value: NaN";
        return false;
      }
      if (std::isinf(n.number)) {
        failText_ =
            n.number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
        return false;
      }
      writeFloat(out_, n.number);
      return true;
    case Kind::kDecimal:
      writeDecimal(n);
      return true;
    case Kind::kTimestamp:
      out_.lit("{}");
      return true;
    case Kind::kSymbol:
      out_.lit("{\"Text\":");
      if (n.flag)
        writeString(out_, text(n.text));
      else
        out_.lit("null");
      out_.lit(",\"LocalSID\":");
      writeSigned(out_, n.sid);
      out_.lit(",\"Source\":null}");
      return true;
    case Kind::kString:
      writeString(out_, text(n.text));
      return true;
    case Kind::kBytes:
      writeBase64(out_, text(n.text));
      return true;
    case Kind::kList: {
      uint32_t end = subtreeEnd(i);
      if (end == i + 1) {
        out_.lit("null"); // a list without elements is absent
        return true;
      }
      out_.put('[');
      stack_.push_back(Frame{false, false, i + 1, end, 0});
      return true;
    }
    case Kind::kMap: {
      uint32_t end = subtreeEnd(i);
      uint32_t begin = static_cast<uint32_t>(order_.size());
      for (uint32_t c = i + 1; c < end; c = sibling(c))
        order_.push_back(c);
      sortMembers(begin);
      out_.put('{');
      stack_.push_back(Frame{true, false, begin, static_cast<uint32_t>(order_.size()), begin});
      return true;
    }
    }
    return true;
  }

  // Orders the members from order_[begin] on by key bytes and keeps, of each key, only the
  // member that came last in the stream.
  void sortMembers(uint32_t begin) {
    uint32_t* first = order_.data() + begin;
    uint32_t* last = order_.data() + order_.size();
    // Keys compare as unsigned bytes, a prefix first, then by stream position. Keys are short,
    // so a byte loop beats a call to memcmp.
    const char* bytes = v_.bytes_.data();
    auto before = [this, bytes](uint32_t a, uint32_t b) {
      DecodedValue::Span ka = nodes_[a].key, kb = nodes_[b].key;
      const auto* pa = reinterpret_cast<const uint8_t*>(bytes + ka.offset);
      const auto* pb = reinterpret_cast<const uint8_t*>(bytes + kb.offset);
      uint32_t n = std::min(ka.length, kb.length);
      for (uint32_t i = 0; i < n; ++i)
        if (pa[i] != pb[i])
          return pa[i] < pb[i];
      return ka.length != kb.length ? ka.length < kb.length : a < b;
    };
    if (last - first <= 16) {
      // Sensor structs have a handful of fields, where insertion sort beats std::sort.
      for (uint32_t* i = first + 1; i < last; ++i) {
        uint32_t v = *i;
        uint32_t* j = i;
        for (; j > first && before(v, j[-1]); --j)
          *j = j[-1];
        *j = v;
      }
    } else {
      std::sort(first, last, before);
    }
    uint32_t* out = first;
    for (uint32_t* it = first; it != last; ++it) {
      if (it + 1 != last && nodes_[*it].key.length == nodes_[it[1]].key.length &&
          text(nodes_[*it].key) == text(nodes_[it[1]].key))
        continue; // a later member has the same key
      *out++ = *it;
    }
    order_.resize(static_cast<size_t>(out - order_.data()));
  }

  const DecodedValue& v_;
  const std::vector<Node>& nodes_;
  Out out_;
  SmallVec<Frame, 32> stack_;
  SmallVec<uint32_t, 64> order_;
  std::string failText_;
};

base::Result<std::string> renderJson(const DecodedValue& data) {
  return Renderer(data).run();
}

} // namespace convert
