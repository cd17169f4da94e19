/*
 * Adapts WebAsset to the server's look-up by copying each file into an owned string.
 */
#include "wsapi/assets.h"

namespace wsapi {

std::function<std::optional<std::string>(const std::string&)> ServedAssets() {
  return [](const std::string& path) -> std::optional<std::string> {
    if (auto file = WebAsset(path)) return std::string(*file);
    return std::nullopt;
  };
}

}  // namespace wsapi
