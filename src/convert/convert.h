// convert: one top-level Ion value as a DecodedValue tree, and that tree as one exact JSON text.
// Owns the tree's representation, the decoder's bounds and every rendering rule. It may call
// base and the Ion readers (through ion::Reader, or the binary and text readers directly); it
// knows nothing of devices, sockets or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ion/reader.h"

namespace convert {

class JsonOut; // writes at the end of a DecodedValue's text (render.cpp)

// Copies n bytes from p to w. Most pieces of a value's text are a few bytes long: those are
// copied with two overlapping fixed-size moves, which the compiler inlines, instead of a call
// to memcpy.
inline __attribute__((always_inline)) void copyShort(char* w, const char* p, size_t n) {
  if (n > 32) {
    std::memcpy(w, p, n);
  } else if (n >= 16) {
    std::memcpy(w, p, 16);
    std::memcpy(w + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(w, p, 8);
    std::memcpy(w + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(w, p, 4);
    std::memcpy(w + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    w[0] = p[0];
    w[n / 2] = p[n / 2];
    w[n - 1] = p[n - 1];
  }
}

// Bytes of text one DecodedValue may hold (strings, byte strings, keys, symbol texts, digits).
// A value's own bytes are bounded by the reader; this bounds what symbol IDs expand to, since
// each ID written in a value copies the text of its table entry.
inline constexpr size_t kMaxDecodedBytes = 32u << 20;

// One top-level Ion value, held as its JSON text: each add*() writes its piece at once, so
// the value is read and rendered in one pass, and renderJson() only hands the text out. A map
// whose keys arrive in ascending order, unique, is written as it comes; otherwise its members
// are put in order (the last of equal keys kept) when it ends. A NaN or an infinity is held as
// a mark that renderJson() reports. clear() keeps every buffer's room, so a caller that reuses
// one DecodedValue converts value after value without allocating.
//
// Building: a scalar with add*(), a container with beginList()/beginMap(), its children and
// then end(). Inside a map, key() names the next child. A list that ends without elements is
// the absent List (it renders as null); a map without members is present. A map may hold one
// key several times: the last member with that key is the one that counts. Contents that break
// these rules (a child of a map without a key, a missing end(), a second top-level value) are
// caller bugs and render unspecified but valid JSON.
struct DecodedValue {
  // True when nothing has been added (a fresh value, or one cleared after a failure).
  bool empty() const { return nodes_ == 0; }
  // Drops the value, keeping the buffers' room.
  void clear();
  // Values added, containers included, and the bytes of text they hold (strings, byte
  // strings, keys, symbol texts, digits beyond 64 bits), as the decoder's bounds count them.
  size_t nodeCount() const { return nodes_; }
  size_t textBytes() const { return textBytes_; }
  // Bytes of JSON text written so far, and room for a text of the given size (a hint).
  size_t jsonBytes() const { return used_; }
  void reserve(size_t jsonBytes);

  // Inline: the decoder names every member of a map with it.
  void key(std::string_view key) {
    // Like the text, the keys are copied into room kept from value to value.
    if (keys_.size() - keysUsed_ < key.size())
      growKeys(key.size());
    copyShort(keys_.data() + keysUsed_, key.data(), key.size());
    pendingKeyOffset_ = keysUsed_;
    pendingKeyLength_ = key.size();
    hasPendingKey_ = true;
    keysUsed_ += key.size();
    textBytes_ += key.size();
  }
  void addNull();
  void addBool(bool value);
  void addInteger(int64_t value);
  // An integer of any size: the reader's form (digits without sign or leading zeros when it
  // does not fit 64 bits, otherwise magnitude).
  void addInteger(const ion::Int& value);
  void addFloat(double value);
  void addDecimal(const ion::Decimal& value);
  void addTimestamp();
  void addSymbol(std::optional<std::string_view> text, int64_t localSid);
  void addString(std::string_view bytes);
  void addBytes(std::string_view bytes);
  void beginList() { beginContainer(false); }
  void beginMap() { beginContainer(true); }
  // Closes the innermost open container.
  void end();

private:
  friend base::Status renderJson(const DecodedValue& data, std::string& message);

  struct Open {
    size_t start;        // offset of its '[' or '{' in json_
    size_t firstMember;  // map: its first entry in members_
    size_t keysStart;    // map: where its keys begin in keys_
    size_t children = 0; // elements or members written
    bool map;
    bool ordered = true; // map: every key so far above the one before it
  };
  // A member of an open map: its key's bytes in keys_ and its text in json_ (from the key's
  // opening quote to the end of the value).
  struct Member {
    size_t keyOffset;
    size_t keyLength;
    size_t begin;
    size_t end;
  };

  void beginValue(JsonOut& out);
  void endValue(const JsonOut& out);
  void beginContainer(bool map);
  __attribute__((noinline)) void growKeys(size_t more);
  bool hasLastOrder(const Open& map) const;
  void findOrder(const Open& map);
  size_t orderMembers(const Open& map, size_t end);

  std::string json_; // the text; json_[0 .. used_) is written, the rest is room
  size_t used_ = 0;
  size_t nodes_ = 0;
  size_t textBytes_ = 0;
  size_t badFloats_ = 0; // NaN and infinity marks written
  std::vector<Open> open_;
  std::vector<Member> members_;
  std::string keys_; // the keys of the open maps: keys_[0 .. keysUsed_); the rest is room
  size_t keysUsed_ = 0;
  size_t pendingKeyOffset_ = 0;
  size_t pendingKeyLength_ = 0;
  bool hasPendingKey_ = false;
  std::string moved_; // scratch of orderMembers(); only grows
  // The last order findOrder() worked out: the keys it was for, in stream order, and the
  // members it kept.
  std::string lastOrderKeys_;
  std::vector<size_t> lastOrderLengths_;
  std::vector<size_t> lastOrder_;
};

// The failure text of a clean end of the stream, where a new top-level value could begin.
inline constexpr std::string_view kNoInputText = "ion: no input to decode";

// What one decodeNext() came to.
enum class DecodeOutcome : uint8_t {
  kValue,   // data holds the value
  kSkipped, // a bound of the decoder failed the value; the reader skipped the rest of it and
            // reads on with the next value
  kEnd,     // the stream ended cleanly where a value could begin; the reader is finished
  kFailed,  // the reader failed (malformed input, an end inside a value, a failed read); it is
            // finished, and only a fresh reader can go on (ion::Stream::resynchronise)
};

// decodeNext's result: the outcome and, for every outcome but kValue, the failure's text.
// Converts to base::Status for callers that need only the text.
class Decoded {
public:
  Decoded() = default;
  Decoded(DecodeOutcome outcome, base::Error error) : outcome_(outcome), error_(std::move(error)) {}

  DecodeOutcome outcome() const { return outcome_; }
  bool ok() const { return outcome_ == DecodeOutcome::kValue; }
  explicit operator bool() const { return ok(); }
  // Valid when !ok().
  const base::Error& error() const { return error_; }
  operator base::Status() const {
    if (ok())
      return {};
    return error_;
  }

private:
  DecodeOutcome outcome_ = DecodeOutcome::kValue;
  base::Error error_;
};

// Pulls top-level values from an Ion reader. Holds the reader and scratch room reused from
// value to value; no state of the stream (that is the reader's).
class ValueDecoder {
public:
  explicit ValueDecoder(ion::Reader& reader);

  // Fills data with the next top-level value (anything data held before is dropped first).
  // Returns kValue, or another outcome with its failure text and data left empty:
  // - kFailed with the reader's failure text, when the reader failed before or inside the
  //   value (the reader is then terminal and every later call returns the same failure);
  // - kEnd with kNoInputText when the stream ended cleanly where a value could begin (every
  //   later call returns the same);
  // - kSkipped with the bound's text, when a value passes one of the decoder's bounds:
  // - "ion: value holds more than 1048576 values" past ion::kMaxValueCount nodes;
  // - "ion: value nests more than 200 containers" past ion::kMaxDepth (normally the reader's
  //   own failure comes first);
  // - "ion: decimal with D digits and exponent E expands to more than 4096 digits" past
  //   ion::kMaxDecimalExpansion, decided from the digit count alone;
  // - "ion: value holds more than 33554432 bytes of text" past kMaxDecodedBytes.
  // After a bound's failure the decoder steps out of the value (the reader skips its rest), so
  // the next call reads the value after it, as after a rendering failure.
  Decoded decodeNext(DecodedValue& data);

private:
  // The decoder's steps are templates over the reader's class, written once: decodeNext()
  // runs them over the concrete reader when it knows which one it holds, so that the readers'
  // short paths inline into the loop, and over the ion::Reader interface otherwise.
  enum class ReaderClass : uint8_t { kOther, kBinary, kText };
  template <class R> Decoded decodeWith(DecodedValue& data);
  template <class R> base::Status build(DecodedValue& data);
  bool withinBounds(const DecodedValue& data);
  template <class R> bool takeValue(DecodedValue& data);
  template <class R> bool takeDecimal(DecodedValue& data);
  template <class R> bool enterContainer(DecodedValue& data);
  template <class R> bool moveToNextValue(DecodedValue& data, bool& complete);
  bool readerFailed();
  bool boundFailed(std::string text);
  base::Status fail(DecodedValue& data, base::Error error);

  ion::Reader& reader_;
  ReaderClass readerClass_ = ReaderClass::kOther;
  std::string scratch_;
  std::vector<uint8_t> inMap_; // per open container, 1 for a struct; the decoder's depth
  ion::Int int_;
  ion::Decimal decimal_;
  ion::Symbol symbol_;
  size_t lastJsonBytes_ = 0;
  base::Error failure_; // why the last step of build() returned false
};

// One compact JSON text for data: no white space outside strings, valid UTF-8, no trailing
// line feed. Fails only for a NaN or infinite Float, with "json: unsupported value: NaN",
// "json: unsupported value: +Inf" or "json: unsupported value: -Inf" naming the first one in
// output order (map members in key order); and with "json: empty value" for an empty data.
// Nothing of the text is returned on failure.
base::Result<std::string> renderJson(const DecodedValue& data);
// The same text written into message, replacing what it held and reusing its room, so that a
// caller that keeps one string converts value after value without allocating; message is left
// empty on failure.
base::Status renderJson(const DecodedValue& data, std::string& message);

} // namespace convert
