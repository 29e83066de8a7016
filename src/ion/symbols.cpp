#include "ion/symbols.h"

#include "ion/limits.h"

namespace ion {

namespace {
// Roughly how much of a local table its Ion text shows in a failure text.
constexpr size_t kMaxTableText = 2048;

constexpr std::string_view kSystemSymbols[] = {
    "$ion",    "$ion_1_0", "$ion_symbol_table", "name",
    "version", "imports",  "symbols",           "max_id",
    "$ion_shared_symbol_table",
};

// Appends text as an Ion text string literal.
void appendIonString(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}
} // namespace

SymbolTable::SymbolTable() {
  byText_.reserve(16);
  for (int64_t i = 0; i < 9; ++i)
    byText_.emplace(std::string(kSystemSymbols[i]), i + 1);
}

SymbolTable::Lookup SymbolTable::lookup(int64_t id) const {
  Lookup out;
  if (id < 0 || id > maxId_)
    return out;
  out.found = true;
  if (id == 0)
    return out;
  if (id <= 9) {
    out.text = kSystemSymbols[id - 1];
    return out;
  }
  if (id <= importsEnd_)
    return out;
  const auto& entry = symbols_[static_cast<size_t>(id - importsEnd_ - 1)];
  if (entry)
    out.text = std::string_view(*entry);
  return out;
}

int64_t SymbolTable::find(std::string_view text) const {
  // The system table alone is nine short texts: comparing the few of the same length costs
  // less than hashing.
  if (!local_) {
    auto is = [text](int64_t id) { return kSystemSymbols[id - 1] == text; };
    switch (text.size()) {
    case 4:
      return is(1) ? 1 : is(4) ? 4 : -1;
    case 6:
      return is(8) ? 8 : -1;
    case 7:
      return is(5) ? 5 : is(6) ? 6 : is(7) ? 7 : -1;
    case 8:
      return is(2) ? 2 : -1;
    case 17:
      return is(3) ? 3 : -1;
    case 24:
      return is(9) ? 9 : -1;
    default:
      return -1;
    }
  }
  auto it = byText_.find(text);
  return it == byText_.end() ? -1 : it->second;
}

base::Status SymbolTable::addImport(std::string name, int64_t version, int64_t maxId) {
  // Imports come before the declared symbols; the reader adds them first.
  if (maxId < 0 || maxId > kMaxSymbolId - maxId_)
    return base::Error{"ion: symbol table too large: more than " + std::to_string(kMaxSymbolId) +
                       " symbols"};
  local_ = true;
  imports_.push_back({std::move(name), version, maxId});
  maxId_ += maxId;
  importsEnd_ = maxId_;
  return {};
}

base::Status SymbolTable::addSymbol(std::optional<std::string> text) {
  if (symbols_.size() >= kMaxLocalSymbols)
    return base::Error{"ion: local symbol table too large: more than " +
                       std::to_string(kMaxLocalSymbols) + " symbols"};
  if (maxId_ >= kMaxSymbolId)
    return base::Error{"ion: symbol table too large: more than " + std::to_string(kMaxSymbolId) +
                       " symbols"};
  local_ = true;
  ++maxId_;
  if (text)
    byText_.emplace(*text, maxId_); // keeps the lowest ID when the text is already there
  symbols_.push_back(std::move(text));
  return {};
}

std::string SymbolTable::toIonText() const {
  std::string out;
  if (!local_) {
    out = "$ion_shared_symbol_table::{name:\"$ion\",version:1,symbols:[";
    for (size_t i = 0; i < 9; ++i) {
      if (i)
        out.push_back(',');
      appendIonString(out, kSystemSymbols[i]);
    }
    out.append("]}");
    return out;
  }
  // The text ends up in one log line, so a large table is cut short, with an Ion comment
  // saying how much was left out.
  out = "$ion_symbol_table::{imports:[";
  size_t i = 0;
  for (; i < imports_.size() && out.size() < kMaxTableText; ++i) {
    if (i)
      out.push_back(',');
    out.append("{name:");
    appendIonString(out, imports_[i].name);
    out.append(",version:" + std::to_string(imports_[i].version) +
               ",max_id:" + std::to_string(imports_[i].maxId) + "}");
  }
  if (i < imports_.size())
    out.append("/* and " + std::to_string(imports_.size() - i) + " more */");
  out.append("],symbols:[");
  for (i = 0; i < symbols_.size() && out.size() < kMaxTableText; ++i) {
    if (i)
      out.push_back(',');
    if (symbols_[i])
      appendIonString(out, std::string_view(*symbols_[i]).substr(0, kMaxTableText));
    else
      out.append("null");
  }
  if (i < symbols_.size())
    out.append("/* and " + std::to_string(symbols_.size() - i) + " more */");
  out.append("]}");
  return out;
}

} // namespace ion
