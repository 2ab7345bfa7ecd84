// Interim: accessors only; the parser follows.
#include "platform/url.h"

namespace talvo::url {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
         scheme_ == "ftp" || scheme_ == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_segments_) out += "/" + segment;
  return out;
}

std::string Url::origin() const { return "null"; }

void Url::reserialize() {}

std::expected<Url, std::string> parse(std::string_view, const Url*) {
  return std::unexpected(std::string("relative URL without a base"));
}

std::string percent_decode(std::string_view input) { return std::string(input); }

std::string utf8_lossy(std::string_view input) { return std::string(input); }

}  // namespace talvo::url
