// The HTTP endpoint's reading of request heads: whatever comes, the head
// ends where the first blank line does, and it parses to a GET or HEAD of a
// path without its query, or to the 400 or 405 answer it gets instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ens_server/http_endpoint.h"
#include "fuzz/fuzz_support.h"

using ens_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t end = ens_server::RequestHeadEnd(bytes);
  if (end == std::string_view::npos) {
    Check(bytes.find("\n\n") == std::string_view::npos, "a blank line was missed");
    return 0;
  }
  const std::string_view head = bytes.substr(0, end);
  Check(head.find("\n\n") == std::string_view::npos && head.find("\r\n\r\n") == std::string_view::npos,
        "the head runs past its first blank line");
  const auto parsed = ens_server::ParseRequestHead(head);
  if (const auto* request = std::get_if<ens_server::HttpRequest>(&parsed)) {
    Check(request->method == "GET" || request->method == "HEAD", "a method other than GET or HEAD");
    Check(request->path.find('?') == std::string::npos, "a query left in the path");
    Check(request->path.find(' ') == std::string::npos, "a blank in the path");
    Check(head.substr(0, request->method.size() + 1) == request->method + " ", "a method not the line's first word");
  } else {
    const auto& response = std::get<ens_server::HttpResponse>(parsed);
    Check(response.status == "400 Bad Request" || response.status == "405 Method Not Allowed",
          "an answer other than 400 or 405");
    const std::string wire = ens_server::SerializeResponse(response, true);
    Check(wire.rfind("HTTP/1.0 " + response.status + "\r\n", 0) == 0, "a malformed status line");
  }
  return 0;
}
