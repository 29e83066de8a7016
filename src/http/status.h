// HTTP reason phrases: the text a status line gives after its code. A pure table; calls
// nothing.
#pragma once

#include <string_view>

namespace http {

// The reason phrase of status ("Not Found"), or "" when unknown.
std::string_view statusText(int status);

} // namespace http
