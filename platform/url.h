// URLs as the WHATWG URL Standard defines them: the basic URL parser, the serialiser and the
// origin. Value-or-error results, no exceptions, no global state; safe on any thread. Input is
// UTF-8 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::url {

enum class HostKind { kDomain, kIPv4, kIPv6, kOpaque, kEmpty };

class Url {
 public:
  // The URL serialiser's output (with fragment).
  const std::string& href() const { return href_; }
  // Scheme without the trailing ":", lower case.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host serialiser's output (IPv6 in brackets), or nullopt for a null host.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<HostKind> host_kind() const { return host_kind_; }
  // The explicit port; nullopt when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port, else nullopt.
  std::optional<std::uint16_t> port_or_default() const;
  // The URL path serialiser's output ("/a/b" or the opaque path).
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Without the leading "?" / "#"; nullopt when null (an empty query is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  // The ASCII serialisation of the URL's origin; "null" for an opaque origin.
  std::string origin() const;

 private:
  friend class Parser;
  void reserialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<HostKind> host_kind_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser with an optional base URL and no encoding override. On failure the error
// is one of: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name", "URLs more than 4 GB are not supported".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes bytes ("%41" to "A"; a "%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view input);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view input);

}  // namespace talvo::url
