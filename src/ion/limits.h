// Bounds on what one sensor value may hold. An input beyond any of them fails like any other
// malformed value, with its own text, instead of exhausting memory or the stack. They are
// generous for sensors (a value of several MiB passes) and small enough for a 1 GiB board.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ion {

// Containers nested inside one top-level value (a list directly at the top level is depth 1).
inline constexpr size_t kMaxDepth = 200;
// Bytes of one top-level value as it stands in the stream (annotations included).
inline constexpr uint64_t kMaxValueBytes = 16u << 20;
// Bytes of one string, clob or blob after escapes and Base64 are resolved.
inline constexpr size_t kMaxLobBytes = 16u << 20;
// Values (scalars and containers) inside one top-level value.
inline constexpr size_t kMaxValueCount = 1u << 20;
// Decimal digits of one integer or decimal coefficient.
inline constexpr size_t kMaxIntegerDigits = 4096;
// Digits a decimal may expand to when written without an exponent (digits plus the zeros
// its exponent adds before or after them).
inline constexpr uint64_t kMaxDecimalExpansion = 4096;
// Symbols a local symbol table may declare, and the highest symbol ID a table may reach
// (its imports' max_id values included).
inline constexpr size_t kMaxLocalSymbols = 1u << 20;
inline constexpr int64_t kMaxSymbolId = (int64_t{1} << 31) - 1;

} // namespace ion
