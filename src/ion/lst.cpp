// Reading a local symbol table through the Reader interface, the same for both encodings.
#include "ion/reader.h"
#include "ion/symbols.h"

namespace ion {

namespace {

// Returns the reader's recorded error. With none recorded, the reader met a clean end, which here
// still means the table was cut short.
base::Error readerFailure(Reader& r) {
  if (const base::Error* e = r.failure())
    return *e;
  return base::Error{"ion: unexpected end of input"};
}

// One import as read. version stays 1 and maxId stays absent when the field is missing or not a
// usable int.
struct ImportClause {
  std::optional<std::string> name;
  int64_t version = 1;
  std::optional<int64_t> maxId;
};

// Reads an int field that must be a non-negative 64-bit value; anything else is "undefined".
bool readSmallInt(Reader& r, std::optional<int64_t>& out) {
  // Cleared first, so a null, a non-int or an out-of-range int leaves out absent while the call
  // still returns true.
  out.reset();
  if (r.type() != Type::kInt || r.isNull())
    return true;
  Int v;
  if (!r.readInt(v))
    return false;
  // A negative value, or one above int64 (in magnitude or in digits), stays undefined: -5 and 2^63
  // both leave out empty.
  if (!v.negative && v.digits.empty() && v.magnitude <= static_cast<uint64_t>(INT64_MAX))
    out = static_cast<int64_t>(v.magnitude);
  return true;
}

// Steps into the import struct and keeps the last value of name, version and max_id. Other fields
// and fields without text are left for stepOut to skip.
base::Result<ImportClause> readImport(Reader& r) {
  ImportClause clause;
  if (!r.stepIn())
    return readerFailure(r);
  while (r.next()) {
    const auto& field = r.fieldName().text;
    if (!field)
      continue;
    if (*field == "name") {
      if (r.type() == Type::kString && !r.isNull()) {
        std::string text;
        if (!r.readBytes(text))
          return readerFailure(r);
        clause.name = std::move(text);
      }
    } else if (*field == "version") {
      std::optional<int64_t> v;
      if (!readSmallInt(r, v))
        return readerFailure(r);
      // An undefined or non-positive version falls back to 1, so version:0 gives 1.
      clause.version = (v && *v >= 1) ? *v : 1;
    } else if (*field == "max_id") {
      if (!readSmallInt(r, clause.maxId))
        return readerFailure(r);
    }
  }
  if (!r.stepOut())
    return readerFailure(r);
  return clause;
}

} // namespace

// A null struct reads as an empty declaration and gives a fresh table with system symbols only. A
// repeated imports or symbols field fails, and unknown fields are skipped by stepOut.
base::Result<SymbolTable> readLocalSymbolTable(Reader& r, const SymbolTable& current) {
  bool append = false;
  std::vector<ImportClause> imports;
  std::vector<std::optional<std::string>> symbols;
  bool sawImports = false;
  bool sawSymbols = false;

  if (!r.isNull()) {
    if (!r.stepIn())
      return readerFailure(r);
    while (r.next()) {
      const auto& field = r.fieldName().text;
      if (!field)
        continue;
      if (*field == "imports") {
        if (sawImports)
          return base::Error{"ion: local symbol table has more than one imports field"};
        sawImports = true;
        if (r.isNull())
          continue;
        if (r.type() == Type::kSymbol) {
          Symbol s;
          if (!r.readSymbol(s))
            return readerFailure(r);
          // Only the symbol $ion_symbol_table appends to the current table. Any other symbol, or
          // one with unknown text, starts afresh.
          append = s.text && *s.text == "$ion_symbol_table";
        } else if (r.type() == Type::kList) {
          if (!r.stepIn())
            return readerFailure(r);
          while (r.next()) {
            if (r.type() != Type::kStruct || r.isNull())
              continue;
            auto clause = readImport(r);
            if (!clause.ok())
              return clause.error();
            imports.push_back(std::move(clause.value()));
          }
          if (!r.stepOut())
            return readerFailure(r);
        }
      } else if (*field == "symbols") {
        if (sawSymbols)
          return base::Error{"ion: local symbol table has more than one symbols field"};
        sawSymbols = true;
        if (r.type() != Type::kList || r.isNull())
          continue;
        if (!r.stepIn())
          return readerFailure(r);
        while (r.next()) {
          if (r.type() == Type::kString && !r.isNull()) {
            std::string text;
            if (!r.readBytes(text))
              return readerFailure(r);
            symbols.emplace_back(std::move(text));
          } else {
            // A non-string entry still takes an ID, with unknown text, so later IDs do not shift:
            // symbols:["a",1,"b"] gives b the ID two above a.
            symbols.emplace_back(std::nullopt);
          }
        }
        if (!r.stepOut())
          return readerFailure(r);
      }
    }
    if (!r.stepOut())
      return readerFailure(r);
  }

  SymbolTable table = append ? current : SymbolTable();
  for (auto& clause : imports) {
    if (!clause.name || clause.name->empty() || *clause.name == "$ion")
      continue;
    // With no catalog the import's size cannot be looked up, so a missing or undefined max_id
    // fails the whole table.
    if (!clause.maxId)
      return base::Error{"ion: import of shared table " + *clause.name + "/" +
                         std::to_string(clause.version) +
                         " lacks a valid max_id, but an exact match was not found in the catalog"};
    if (auto st = table.addImport(std::move(*clause.name), clause.version, *clause.maxId); !st)
      return st.error();
  }
  // Symbols are added after every import, so their IDs follow the imported ranges.
  for (auto& text : symbols)
    if (auto st = table.addSymbol(std::move(text)); !st)
      return st.error();
  return table;
}

} // namespace ion
