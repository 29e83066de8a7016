// HTML escaping for the pages the server writes itself (directory listings). A pure function;
// calls only the standard library.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;; everything else is kept.
std::string htmlEscape(std::string_view text);

} // namespace http
