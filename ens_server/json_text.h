// Bytes from any peer as JSON string literals, for what the live view
// sends to browsers. Event names and values are whatever a client wrote:
// the quotes, the backslash and every control character are escaped
// (\uXXXX), and bytes that are not UTF-8 become U+FFFD, so the text is
// always valid JSON and valid UTF-8 whatever came in.
#pragma once

#include <string>
#include <string_view>

namespace ens_server {

// Appends `bytes` to `out` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view bytes);

// The same, returned.
std::string JsonString(std::string_view bytes);

}  // namespace ens_server
