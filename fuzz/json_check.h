// A strict checker of the gateway's messages, for the fuzz targets and the conformance test:
// exactly one RFC 8259 JSON value, valid UTF-8 throughout, and no white space outside strings.
// Depends on nothing but the standard library; it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace jsoncheck {

class Checker {
public:
  explicit Checker(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), end_(p_ + text.size()) {}

  // True when the whole text is one compact JSON value. When elements is given and the value
  // is an array, it receives the text of each element.
  bool run(std::vector<std::string_view>* elements = nullptr) {
    const uint8_t* start = p_;
    if (elements && p_ < end_ && *p_ == '[') {
      ++p_;
      if (p_ < end_ && *p_ == ']')
        return ++p_ == end_;
      for (;;) {
        const uint8_t* e = p_;
        if (!value(1))
          return false;
        elements->emplace_back(reinterpret_cast<const char*>(e), static_cast<size_t>(p_ - e));
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        return p_ < end_ && *p_ == ']' && ++p_ == end_;
      }
    }
    p_ = start;
    return value(0) && p_ == end_;
  }

private:
  static constexpr int kMaxDepth = 10000;

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const uint8_t* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
    return p_ > s;
  }

  bool number() {
    if (p_ < end_ && *p_ == '-')
      ++p_;
    if (p_ < end_ && *p_ == '0')
      ++p_;
    else if (!digits())
      return false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits())
        return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
        ++p_;
      if (!digits())
        return false;
    }
    return true;
  }

  static bool hex(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // One UTF-8 sequence of RFC 3629 at p_, at least two bytes long.
  bool utf8() {
    auto cont = [this](size_t i) { return p_ + i < end_ && (p_[i] & 0xC0) == 0x80; };
    uint8_t b = *p_;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      lo = b == 0xE0 ? 0xA0 : 0x80;
      hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      lo = b == 0xF0 ? 0x90 : 0x80;
      hi = b == 0xF4 ? 0x8F : 0xBF;
    } else
      return false;
    if (!cont(1) || p_[1] < lo || p_[1] > hi)
      return false;
    for (size_t i = 2; i < n; ++i)
      if (!cont(i))
        return false;
    p_ += n;
    return true;
  }

  bool string() {
    ++p_; // opening quote
    while (p_ < end_) {
      uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c == '\\') {
        ++p_;
        if (p_ == end_)
          return false;
        uint8_t e = *p_++;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i)
            if (p_ == end_ || !hex(*p_++))
              return false;
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) ==
                   std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8())
        return false;
    }
    return false;
  }

  bool value(int depth) {
    if (p_ == end_ || depth > kMaxDepth)
      return false;
    switch (*p_) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      return string();
    case '[':
      ++p_;
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        if (!value(depth + 1))
          return false;
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        return p_ < end_ && *p_++ == ']';
      }
    case '{':
      ++p_;
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      for (;;) {
        if (p_ == end_ || *p_ != '"' || !string() || p_ == end_ || *p_++ != ':' ||
            !value(depth + 1))
          return false;
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        return p_ < end_ && *p_++ == '}';
      }
    default:
      return number();
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// True when text is one compact JSON value in valid UTF-8.
inline bool isCompactJson(std::string_view text) {
  return Checker(text).run();
}

} // namespace jsoncheck
