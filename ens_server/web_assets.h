// The live view's page (web/), compiled into the server: nothing is read
// from disk or fetched from elsewhere at run time.
#pragma once

#include <span>
#include <string_view>

namespace ens_server {

struct WebAsset {
  std::string_view path;  // "/" for the page itself
  std::string_view contentType;
  std::string_view bytes;
};

// Every file, the page first.
std::span<const WebAsset> WebAssets();

}  // namespace ens_server
