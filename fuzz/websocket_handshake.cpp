// Arbitrary header values through the handshake's token, origin and key checks. The input is
// split at line feeds into Connection, Upgrade, method, Sec-WebSocket-Version, Origin, Host and
// Sec-WebSocket-Key (missing lines leave the field out; a line of "-" omits it too). Asserts
// invariants of the result and aborts on a violation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/handshake.h"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 7) {
    size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos)
      break;
    in.remove_prefix(nl + 1);
  }
  lines.resize(7, "-");
  http::Request r;
  r.method = std::string(lines[2]);
  r.host = lines[5] == "-" ? "" : std::string(lines[5]);
  const char* names[] = {
      "Connection", "Upgrade",          nullptr, "Sec-WebSocket-Version", "Origin",
      nullptr,      "Sec-WebSocket-Key"};
  for (size_t i = 0; i < 7; ++i)
    if (names[i] && lines[i] != "-")
      r.headers.add(names[i], std::string(lines[i]));

  websocket::CheckResult res = websocket::checkRequest(websocket::Upgrader{}, r);
  check(res.status == 0 || res.status == 400 || res.status == 403 || res.status == 405);
  check((res.status == 0) == res.text.empty());
  check(res.text.empty() || res.text.starts_with("websocket: "));
  if (res.status == 0) {
    check(r.method == "GET");
    const std::string_view* key = r.headers.get("Sec-WebSocket-Key");
    check(key != nullptr && websocket::validKey(*key));
    check(websocket::switchingAnswer(*key).size() == 129);
  }

  // A token found is spelled somewhere in the value, whatever the case; a value that is
  // exactly the word always has it.
  for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
    std::string_view v = lines[i];
    std::string_view one[] = {v};
    for (std::string_view word : {"upgrade", "websocket", "13"}) {
      if (websocket::hasToken(one, word))
        check(lower(v).find(word) != std::string::npos);
      if (lower(v) == word)
        check(websocket::hasToken(one, word));
    }
  }

  // The authority is a piece of the Origin value, and the same-origin rule compares exactly
  // that piece with the host.
  std::string_view authority;
  if (websocket::originAuthority(lines[4], authority)) {
    check(authority.empty() || lines[4].find(authority) != std::string_view::npos);
    http::Request same;
    same.host = std::string(authority);
    same.headers.add("Origin", std::string(lines[4]));
    check(websocket::sameOrigin(same));
  }

  if (websocket::validKey(lines[6]))
    check(websocket::acceptValue(lines[6]).size() == 28);
  return 0;
}
