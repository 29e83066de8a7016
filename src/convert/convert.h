// convert: one top-level Ion value as a DecodedValue tree, and that tree as one exact JSON text.
// Owns the tree's representation, the decoder's bounds and every rendering rule. It may call
// base and the abstract ion::Reader; it knows nothing of devices, sockets or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ion/reader.h"

namespace convert {

// Bytes of text one DecodedValue may hold (strings, byte strings, keys, symbol texts, digits).
// A value's own bytes are bounded by the reader; this bounds what symbol IDs expand to, since
// each ID written in a value copies the text of its table entry.
inline constexpr size_t kMaxDecodedBytes = 32u << 20;

// The tree made from one top-level Ion value. Nodes are kept flat, in pre-order, with every
// text in one byte buffer, so a whole value costs two allocations instead of one per node.
// A container node records where its subtree ends; a map member carries its key.
//
// Building appends in pre-order: a scalar with add*(), a container with beginList()/beginMap()
// and its children and then end(). Inside a map, key() names the next child. A list that ends
// without elements is the absent List (it renders as null); a map without members is present.
// A map may hold one key several times: the last member with that key is the one that counts,
// the renderer writes only it. Contents that break these rules (a child of a map without a
// key, a missing end()) are caller bugs and render unspecified but valid JSON.
struct DecodedValue {
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInteger,
    kFloat,
    kDecimal,
    kTimestamp,
    kSymbol,
    kString,
    kBytes,
    kList,
    kMap,
  };

  // True when nothing has been added (a fresh value, or one cleared after a failure).
  bool empty() const { return nodes_.empty(); }
  // Drops every node, keeping the buffers' room.
  void clear();
  // Node count, containers included, and the bytes of text held.
  size_t nodeCount() const { return nodes_.size(); }
  size_t textBytes() const { return bytes_.size(); }
  // Reserves room for a value of the given size (a hint; never required).
  void reserve(size_t nodes, size_t bytes);

  void key(std::string_view key);
  void addNull() { push(Kind::kNull); }
  void addBool(bool value);
  void addInteger(int64_t value);
  // An integer of any size: the reader's form (digits without sign or leading zeros when it
  // does not fit 64 bits, otherwise magnitude).
  void addInteger(const ion::Int& value);
  void addFloat(double value);
  void addDecimal(const ion::Decimal& value);
  void addTimestamp() { push(Kind::kTimestamp); }
  void addSymbol(std::optional<std::string_view> text, int64_t localSid);
  void addString(std::string_view bytes);
  void addBytes(std::string_view bytes);
  void beginList() { beginContainer(Kind::kList); }
  void beginMap() { beginContainer(Kind::kMap); }
  // Closes the innermost open container.
  void end();

private:
  friend class Renderer;

  // Text spans index bytes_; kMaxDecodedBytes keeps them within 32 bits.
  struct Span {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  struct Node {
    Span key;  // map members only
    Span text; // String, Bytes, Symbol text, Integer/Decimal digits beyond 64 bits
    union {
      uint64_t magnitude; // Integer, Decimal coefficient (when text is empty)
      double number;      // Float
      int64_t sid;        // Symbol
      uint32_t end;       // List, Map: index one past the subtree
    };
    int32_t exponent = 0; // Decimal
    Kind kind = Kind::kNull;
    bool flag = false; // Bool: the value; Integer/Decimal: negative; Symbol: text present
  };

  Node& push(Kind kind);
  Span store(std::string_view bytes);
  void beginContainer(Kind kind);

  std::vector<Node> nodes_;
  std::string bytes_;
  std::vector<uint32_t> open_; // containers begun and not ended
  Span pendingKey_;
  bool hasPendingKey_ = false;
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
  base::Status build(DecodedValue& data);
  base::Status fail(DecodedValue& data, base::Error error);
  base::Status readerFailure(DecodedValue& data);

  ion::Reader& reader_;
  std::string scratch_;
  std::vector<uint8_t> inMap_; // per open container: 1 for a struct
  ion::Int int_;
  ion::Decimal decimal_;
  ion::Symbol symbol_;
  size_t lastNodes_ = 0;
  size_t lastBytes_ = 0;
};

// One compact JSON text for data: no white space outside strings, valid UTF-8, no trailing
// line feed. Fails only for a NaN or infinite Float, with "json: unsupported value: NaN",
// "json: unsupported value: +Inf" or "json: unsupported value: -Inf" naming the first one in
// output order (map members in key order); and with "json: empty value" for an empty data.
// Nothing of the text is returned on failure.
base::Result<std::string> renderJson(const DecodedValue& data);

} // namespace convert
