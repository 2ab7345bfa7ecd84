// The files the executable carries for its own origin, bridge://localhost: the table, the lookup
// with its fallbacks, and the content type each answer is given. Plain C++, usable on any thread.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace talvo::config {

// The origin under which the embedded files are served.
inline constexpr std::string_view kAssetOrigin = "bridge://localhost";

// One answer of the lookup: the bytes to serve, the table key that matched and the content type.
struct Asset {
  std::string bytes;
  std::string key;
  std::string content_type;
};

// An immutable table from absolute asset path ("/index.html") to the file's bytes. Read-only once
// built, so any number of threads may look things up at the same time.
class AssetTable {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;  // key, bytes

  explicit AssetTable(Entries entries);

  // Resolves a request path (see `asset_request_path`) to an entry: the path without one trailing
  // "/", percent-decoded, then tried as the name, name + ".html", name + "/index.html" and finally
  // "index.html". Fails with "asset not found: " followed by the decoded name.
  std::expected<Asset, std::string> lookup(std::string_view request_path) const;

  // The bytes stored under `key`, or nullptr.
  const std::string* find(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The table compiled into the executable: every file of the front-end folder, keyed "/" + its
// name within that folder ("/index.html"). Built once; later calls return the same table. Linking
// this in also registers the program's resources ("/talvo/icons/32x32.png" among them) with GIO.
std::shared_ptr<const AssetTable> embedded_assets();

// The request path of a full bridge-scheme address: the text after "bridge://localhost", with any
// query or fragment cut off; empty for an address on another origin.
std::string asset_request_path(std::string_view full_uri);

// The content type to serve `bytes` under the request name `name`: "image/svg+xml" for a ".svg"
// name, else what the bytes look like, and only when they look like nothing in particular (or
// like plain text) what the name's extension says, "text/html" when that is unknown too.
std::string asset_content_type(std::string_view name, std::string_view bytes);

// The value of Access-Control-Allow-Origin for pages served to a window that started at
// `start_url`: "null" for a data: URL or one without a host, else scheme://host[:port], the port
// only when it is not the scheme's default.
std::string window_origin(const url::Url& start_url);

}  // namespace talvo::config
