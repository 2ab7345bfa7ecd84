// The handler of the bridge:// scheme, which serves the embedded files to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "config/assets.h"

namespace talvo::config {

// The scheme name under which the embedded files are served.
inline constexpr const char* kAssetScheme = "bridge";

// Registers the "bridge" scheme on `context`, answering from `table`. Every answer carries
// Access-Control-Allow-Origin `window_origin` (see `window_origin()`). Call on the main thread,
// once per context; the handler keeps the table and the origin for the context's life.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AssetTable> table,
                           std::string window_origin);

}  // namespace talvo::config
