#include "static/content_type.h"

#include "base/ascii.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace staticfiles {
namespace {

using base::lowerAscii;

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

std::string_view trim(std::string_view s) {
  return base::trim(s, base::kMimeSpace);
}

// True when one of the parameters after the first ";" is named charset (any case).
bool namesCharset(std::string_view type) {
  size_t semi = type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = trim(type.substr(semi + 1));
    if (lowerText(rest.substr(0, 8)) == "charset=")
      return true;
    semi = type.find(';', semi + 1);
  }
  return false;
}

// A host type must at least look like "type/subtype"; anything else would be sent as a
// Content-Type the browser cannot use, so such lines are skipped.
bool plausibleType(std::string_view type) {
  std::string_view essence = trim(type.substr(0, type.find(';')));
  size_t slash = essence.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == essence.size())
    return false;
  for (char c : essence)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return false;
  return true;
}

// globs2 lines read "weight:type:pattern[:flags...]". Only "*.ext" patterns without further
// wildcards are plain extensions. Returns whether the file opened.
bool loadGlobs(TypeTable& table, const std::string& file) {
  std::ifstream in(file);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    size_t c1 = line.find(':');
    if (c1 == std::string::npos || c1 == 0)
      continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos)
      continue;
    std::string_view type(line.data() + c1 + 1, c2 - c1 - 1);
    std::string_view pattern(line);
    pattern = pattern.substr(c2 + 1);
    pattern = pattern.substr(0, pattern.find(':'));
    if (pattern.size() < 3 || pattern[0] != '*' || pattern[1] != '.')
      continue;
    std::string_view ext = pattern.substr(1);
    if (ext.find_first_of("?*[") != std::string_view::npos)
      continue;
    // The file lists the heavier globs first, so the first type seen for an extension wins.
    if (table.has(ext) || !plausibleType(type))
      continue;
    table.set(ext, type, true);
  }
  return true;
}

// mime.types lines read "type ext ext ..." with "#" starting a comment.
void loadTypes(TypeTable& table, const std::string& file) {
  std::ifstream in(file);
  if (!in)
    return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type[0] == '#' || !plausibleType(type))
      continue;
    std::string ext;
    while (fields >> ext) {
      if (ext[0] == '#')
        break;
      table.set("." + ext, type, true);
    }
  }
}

} // namespace

void TypeTable::set(std::string_view ext, std::string_view type, bool fromHost) {
  std::string value(type);
  if (fromHost && type.substr(0, 5) == "text/" && !namesCharset(type))
    value += "; charset=utf-8";
  lower_.insert_or_assign(lowerText(ext), value);
  exact_.insert_or_assign(std::string(ext), std::move(value));
}

bool TypeTable::has(std::string_view ext) const {
  return exact_.find(ext) != exact_.end();
}

std::string_view TypeTable::find(std::string_view ext) const {
  if (ext.empty())
    return {};
  if (auto it = exact_.find(ext); it != exact_.end())
    return it->second;
  if (auto it = lower_.find(lowerText(ext)); it != lower_.end())
    return it->second;
  return {};
}

TypeTable newTypeTable(const std::vector<std::string>& globsFiles,
                       const std::vector<std::string>& typesFiles) {
  static constexpr std::string_view kBuiltIn[][2] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  TypeTable table;
  for (const auto& [ext, type] : kBuiltIn)
    table.set(ext, type, false);
  for (const std::string& file : globsFiles)
    if (loadGlobs(table, file))
      return table;
  for (const std::string& file : typesFiles)
    loadTypes(table, file);
  return table;
}

std::string_view typeByExtension(std::string_view ext) {
  static std::once_flag once;
  // Never destroyed: connection threads may still look types up while the process exits.
  static const TypeTable* table = nullptr;
  std::call_once(once, [] {
    table = new TypeTable(newTypeTable({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                                       {"/etc/mime.types", "/etc/apache2/mime.types",
                                        "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}));
  });
  return table->find(ext);
}

void loadTypeTable() {
  (void)typeByExtension({});
}

std::string_view extensionOf(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || fileName.find('/', dot) != std::string_view::npos)
    return {};
  return fileName.substr(dot);
}

} // namespace staticfiles
