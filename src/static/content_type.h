// The content type of a file: the extension table (16 built-in entries completed once from the
// host's MIME database) and sniffing from the first bytes. Reads the host's MIME files once;
// calls nothing else outside the standard library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace staticfiles {

// Hashing that lets the maps be searched with a string_view without making a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Extension (with its dot, ".css") to content type.
class TypeTable {
public:
  // Adds or replaces the entry for ext. Host types that begin with "text/" and name no charset
  // get "; charset=utf-8" appended; callers pass built-in types already complete.
  void set(std::string_view ext, std::string_view type, bool fromHost);
  bool has(std::string_view ext) const;
  // The type for ext, compared exactly first and then in ASCII lower case; "" when neither
  // finds an entry (and for an empty ext).
  std::string_view find(std::string_view ext) const;

private:
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> exact_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> lower_;
};

// The built-in entries, then the first of globsFiles that opens (read alone; lines in weight
// order, so the first entry of an extension wins and built-in entries are never replaced);
// only when none of them opens, every typesFiles entry that opens, in order, each later line
// replacing earlier entries. Files that do not open are passed over; malformed lines are
// skipped. Never fails.
TypeTable newTypeTable(const std::vector<std::string>& globsFiles,
                       const std::vector<std::string>& typesFiles);

// The process's table: built at the first call from the host's files (/usr/local/share/mime/
// globs2, /usr/share/mime/globs2; else /etc/mime.types and the Apache and httpd copies) under a
// once-only guard, then only read. Safe from any thread. "" when ext has no entry.
std::string_view typeByExtension(std::string_view ext);

// Builds the process's table now, as the first typeByExtension would. Called before serving,
// so that no request waits for the host's files, and none finds the descriptor table full
// when they are read: the table would then hold the built-in entries alone for good.
void loadTypeTable();

// The extension of a file name: from its last "." on ("" when there is none).
std::string_view extensionOf(std::string_view fileName);

// How many leading bytes sniffing looks at; more are ignored.
inline constexpr size_t kSniffLength = 512;

// The type that the first bytes of a file suggest (WHATWG MIME sniffing signatures, 51 rules
// tried in a fixed order). Empty or white-space-only data gives "text/plain; charset=utf-8";
// data no rule matches gives "application/octet-stream". Never empty.
std::string_view sniffContentType(std::string_view data);

} // namespace staticfiles
