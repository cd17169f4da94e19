#pragma once
// The web files built into the program: the SDK and its loader under "sdk/",
// the web console at the top. They come from src/wsapi/web/ at build time,
// so the program needs no files of its own at run time.
//
//   Options opts;
//   opts.assets = wsapi::ServedAssets();

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wsapi {

// The file at `path` below the web folder ("sdk/sip-phone-sdk.js",
// "index.html"); nothing for a path that names no file.
std::optional<std::string_view> WebAsset(std::string_view path);

// The look-up the web server's `Options::assets` takes.
std::function<std::optional<std::string>(const std::string&)> ServedAssets();

}  // namespace wsapi
