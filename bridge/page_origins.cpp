/*
 * Turns the remote and local contexts of the permission table into two matching lists for script
 * injection: engine URL patterns, and exact origins that the page itself checks. Grants are
 * scanned first, with repeated patterns dropped by text; each remaining pattern is then reduced to
 * scheme, host and port and passed to add, or skipped when a part is not plain.
 */
#include "bridge/page_origins.h"

#include <algorithm>
#include <set>
#include <variant>

#include "config/permissions.h"

namespace talvo::bridge {
namespace {

bool is_plain(std::string_view text) { return text.find('*') == std::string_view::npos; }

// The lists are deduplicated separately because the pattern carries no port: a.com on 8080 and on
// 9090 gives one pattern but two origins.
void add(PageOrigins& out, AdmittedOrigin origin) {
  std::string pattern = origin.scheme + "://" + origin.host + "/*";
  if (std::ranges::find(out.allow_list, pattern) == out.allow_list.end()) {
    out.allow_list.push_back(std::move(pattern));
  }
  if (std::ranges::find(out.origins, origin) == out.origins.end()) {
    out.origins.push_back(std::move(origin));
  }
}

}  // namespace

PageOrigins admitted_page_origins(const config::Permissions& permissions) {
  PageOrigins out;
  bool local = false;
  std::set<std::string> seen;  // pattern texts
  std::vector<std::shared_ptr<const url::UrlPattern>> patterns;
  for (const std::string& key : permissions.grant_keys()) {
    for (const config::GrantEntry& entry : permissions.grant_entries(key)) {
      if (std::holds_alternative<config::LocalContext>(entry.context)) {
        local = true;
        continue;
      }
      const auto& pattern = std::get<config::RemoteContext>(entry.context).pattern;
      if (pattern != nullptr && seen.insert(pattern->text()).second) patterns.push_back(pattern);
    }
  }
  if (local) add(out, AdmittedOrigin{"bridge", "localhost", std::nullopt});
  for (const auto& pattern : patterns) {
    const std::string& scheme = pattern->component(url::PatternComponent::kProtocol);
    const std::string& host = pattern->component(url::PatternComponent::kHostname);
    const std::string& port = pattern->component(url::PatternComponent::kPort);
    if (scheme.empty() || !is_plain(scheme)) continue;
    if (host.empty() || !is_plain(host.starts_with("*.") ? host.substr(2) : host)) continue;
    std::optional<std::string> exact_port;
    // A port of "*" leaves exact_port unset, which admits every port. An empty port is kept as an
    // exact value, and location.port is empty on a scheme's default port.
    if (port != "*") {
      if (!is_plain(port)) continue;
      exact_port = port;
    }
    add(out, AdmittedOrigin{scheme, host, exact_port});
  }
  std::ranges::sort(out.allow_list);
  return out;
}

}  // namespace talvo::bridge
