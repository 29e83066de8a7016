// HTTP dates: writing the IMF-fixdate form and reading all three forms a peer may send. Pure
// functions; call only the standard library and the C time functions.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// t (seconds since the Unix epoch) in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(time_t t);

// Reads an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> parseHttpDate(std::string_view text);

} // namespace http
