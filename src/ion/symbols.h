// SymbolTable: the symbol context in force: the system table (IDs 1 to 9), then the symbols
// that the current local table imports (unknown text: there is no catalog), then the symbols
// it declares. Owned by one reader; copied when a local table appends to the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace ion {

class Reader;

class SymbolTable {
public:
  // The system symbol table alone.
  SymbolTable();

  // The highest ID in the table.
  int64_t maxId() const { return maxId_; }
  // True when a local table is in force (imports or declared symbols).
  bool isLocal() const { return local_; }

  struct Lookup {
    bool found = false;                   // 0 <= id <= maxId()
    std::optional<std::string_view> text; // absent when the text is unknown (ID 0, imported
                                          // from a shared table, or a non-string entry)
  };
  // The text of id. The view stays valid while the table lives and is not changed.
  Lookup lookup(int64_t id) const;

  // The lowest ID whose text equals text, or -1 when there is none.
  int64_t find(std::string_view text) const;

  // A shared-table import of maxId symbols of unknown text. Fails when the table would pass
  // kMaxSymbolId.
  base::Status addImport(std::string name, int64_t version, int64_t maxId);
  // A declared symbol: text, or absent for a non-string entry. Fails past kMaxLocalSymbols.
  base::Status addSymbol(std::optional<std::string> text);

  // The table in Ion text notation, for failure texts: the system table as
  // $ion_shared_symbol_table::{name:"$ion",version:1,symbols:[...]}, a local one as
  // $ion_symbol_table::{imports:[{name:"t",version:1,max_id:2}],symbols:["temp"]}.
  std::string toIonText() const;

private:
  struct Import {
    std::string name;
    int64_t version;
    int64_t maxId;
  };
  bool local_ = false;
  int64_t maxId_ = 9;
  int64_t importsEnd_ = 9; // the highest ID covered by the system table and the imports
  std::vector<Import> imports_;
  std::vector<std::optional<std::string>> symbols_; // IDs importsEnd_+1 ...
  // Hashes std::string and std::string_view alike, so that find() looks a view up without
  // building a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> byText_; // -> lowest ID
};

// Reads the local symbol table that the reader is positioned on (a top-level struct whose
// first annotation is $ion_symbol_table), without stepping past it, and returns the table it
// makes: current extended when it imports $ion_symbol_table, otherwise a fresh one. Fails
// with the reader's failure, or "ion: import of shared table NAME/VERSION lacks a valid
// max_id, but an exact match was not found in the catalog" (NAME and VERSION the import's, the
// version in decimal), or a bound's text.
base::Result<SymbolTable> readLocalSymbolTable(Reader& reader, const SymbolTable& current);

} // namespace ion
