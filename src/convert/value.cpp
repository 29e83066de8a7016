/*
 * Builds a flat record of decoded values: each value is a Node appended to one vector, and all its
 * text or digits go into one shared byte buffer, referred to by offset and length. beginContainer
 * and end bracket a container's children, and a name given to key() attaches to the next node
 * pushed.
 */
#include "convert/convert.h"

namespace convert {

void DecodedValue::clear() {
  nodes_.clear();
  bytes_.clear();
  open_.clear();
  hasPendingKey_ = false;
}

void DecodedValue::reserve(size_t nodes, size_t bytes) {
  nodes_.reserve(nodes);
  bytes_.reserve(bytes);
}

DecodedValue::Span DecodedValue::store(std::string_view bytes) {
  // The offset is taken before appending, so with 10 bytes already held, storing "abc" yields {10,
  // 3}.
  Span span{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(bytes.size())};
  bytes_.append(bytes);
  return span;
}

void DecodedValue::key(std::string_view key) {
  pendingKey_ = store(key);
  hasPendingKey_ = true;
}

DecodedValue::Node& DecodedValue::push(Kind kind) {
  Node& node = nodes_.emplace_back();
  node.kind = kind;
  node.magnitude = 0;
  // A pending key goes to exactly one node; one with no value after it is dropped by end() or
  // clear().
  if (hasPendingKey_) {
    node.key = pendingKey_;
    hasPendingKey_ = false;
  }
  return node;
}

void DecodedValue::addBool(bool value) {
  push(Kind::kBool).flag = value;
}

void DecodedValue::addInteger(int64_t value) {
  Node& node = push(Kind::kInteger);
  node.flag = value < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN exact.
  node.magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

void DecodedValue::addInteger(const ion::Int& value) {
  Span digits = value.digits.empty() ? Span{} : store(value.digits);
  Node& node = push(Kind::kInteger);
  // Zero is never marked negative, so -0 and 0 produce the same node.
  node.flag = value.negative && !value.isZero();
  node.magnitude = value.magnitude;
  node.text = digits;
}

void DecodedValue::addFloat(double value) {
  push(Kind::kFloat).number = value;
}

void DecodedValue::addDecimal(const ion::Decimal& value) {
  const ion::Int& c = value.coefficient;
  Span digits = c.digits.empty() ? Span{} : store(c.digits);
  Node& node = push(Kind::kDecimal);
  // A zero coefficient renders as 0 whatever its sign, so the sign is dropped here.
  node.flag = c.negative && !c.isZero();
  node.magnitude = c.magnitude;
  node.text = digits;
  node.exponent = value.exponent;
}

void DecodedValue::addSymbol(std::optional<std::string_view> text, int64_t localSid) {
  Span span = text ? store(*text) : Span{};
  Node& node = push(Kind::kSymbol);
  node.flag = text.has_value();
  node.text = span;
  node.sid = localSid;
}

void DecodedValue::addString(std::string_view bytes) {
  Span span = store(bytes);
  push(Kind::kString).text = span;
}

void DecodedValue::addBytes(std::string_view bytes) {
  Span span = store(bytes);
  push(Kind::kBytes).text = span;
}

void DecodedValue::beginContainer(Kind kind) {
  // The container's own index is remembered so end() can find it; its end stays 0 until then.
  open_.push_back(static_cast<uint32_t>(nodes_.size()));
  push(kind).end = 0;
}

void DecodedValue::end() {
  // An unmatched end() does nothing.
  if (open_.empty())
    return;
  // end is one past the last descendant: a container at index 3 with two children gets 6.
  nodes_[open_.back()].end = static_cast<uint32_t>(nodes_.size());
  open_.pop_back();
  hasPendingKey_ = false;
}

} // namespace convert
