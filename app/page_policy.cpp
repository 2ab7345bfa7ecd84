/*
 * Decides from plain values whether a response would be saved, which addresses belong to the
 * listed origins and whether a new top document may come in. The guard works in steps:
 * on_navigation records each request, on_frame_response marks one whose document went to a frame,
 * on_top_load_started scans the rest and sets chain_tainted_, and judge_top_response reads the
 * records and that flag. The calls must come in that order, with expect_shell_load ahead of the
 * navigation it announces.
 */
#include "app/page_policy.h"

#include <algorithm>
#include <cctype>

namespace talvo::app {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed since tolower is undefined for a negative char.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool would_download(std::optional<std::string_view> content_disposition, bool type_supported) {
  if (!type_supported) return true;
  if (!content_disposition) return false;
  // The disposition type is the first token; "inline" (or anything unknown) is shown.
  const std::string_view type =
      trimmed(content_disposition->substr(0, content_disposition->find(';')));
  // "Attachment ; filename=a.zip" is cut at the semicolon and trimmed to "Attachment", which
  // matches. Without a semicolon, find gives npos and the whole value is taken.
  return equal_ignoring_case(type, "attachment");
}

bool origin_listed(const std::vector<bridge::AdmittedOrigin>& origins, const url::Url& address) {
  if (address.scheme() == "blob") {
    auto inner = url::parse(address.path());
    // A blob: inside a blob: is refused, so this calls itself once at most.
    return inner && inner->scheme() != "blob" && origin_listed(origins, *inner);
  }
  if (!address.host()) return false;
  const std::string& host = *address.host();
  for (const bridge::AdmittedOrigin& origin : origins) {
    if (origin.scheme != address.scheme()) continue;
    if (origin.host.starts_with("*.")) {
      const std::string_view suffix = std::string_view(origin.host).substr(1);
      // "*.example.org" leaves the suffix ".example.org": "a.example.org" passes, while
      // "example.org" is too short and "badexample.org" lacks the dot.
      if (host.size() <= suffix.size() || !host.ends_with(suffix)) continue;
    } else if (origin.host != host) {
      continue;
    }
    // An entry that names no port accepts any port.
    if (origin.port) {
      const std::string port = address.port() ? std::to_string(*address.port()) : "";
      if (*origin.port != port) continue;
    }
    return true;
  }
  return false;
}

std::size_t TopNavigationGuard::key_of(std::string_view address) {
  // Compared as the parser serialises them, which is how the engine reports them too.
  auto parsed = url::parse(address);
  // Text that does not parse is hashed as it stands, so equal texts still match.
  return std::hash<std::string_view>{}(parsed ? std::string_view(parsed->href()) : address);
}

bool TopNavigationGuard::listed(std::string_view address) const {
  auto parsed = url::parse(address);
  return parsed && listed_(*parsed);
}

void TopNavigationGuard::expect_shell_load(std::string_view address) {
  if (shell_loads_.size() == kShellLoads) shell_loads_.pop_front();
  shell_loads_.push_back(key_of(address));
}

void TopNavigationGuard::on_navigation(std::string_view address, bool user_gesture, bool redirect,
                                       PolicyClock::time_point now) {
  Record record;
  record.key = key_of(address);
  record.gesture = user_gesture;
  record.redirect = redirect;
  record.at = now;
  bool by_shell = false;
  // A redirect never uses up an expected shell load; a match uses it up, so one expectation
  // vouches for one navigation.
  if (!redirect) {
    if (auto found = std::ranges::find(shell_loads_, record.key); found != shell_loads_.end()) {
      shell_loads_.erase(found);
      by_shell = true;
    }
  }
  record.vouched = user_gesture || by_shell || listed(address);
  if (records_.size() == kRemembered) {
    // A flood of frame loads must not push out a navigation still unaccounted for.
    auto spare =
        std::ranges::find_if(records_, [](const Record& r) { return r.vouched || r.resolved; });
    records_.erase(spare != records_.end() ? spare : records_.begin());
  }
  records_.push_back(record);
}

void TopNavigationGuard::on_frame_response(std::string_view address) {
  const std::size_t key = key_of(address);
  for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
    // Goes from the newest back and marks one record per response, so two frames loading the same
    // address need two responses.
    if (record->key == key && !record->resolved) {
      record->resolved = true;
      return;
    }
  }
}

void TopNavigationGuard::on_top_load_started(PolicyClock::time_point now) {
  chain_tainted_ = false;
  std::size_t newest = 0;
  for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
    if (record->redirect) continue;
    // The tenth newest still counts at 3 seconds old; at 6 seconds it ends the scan. Redirects are
    // skipped without being counted.
    const bool recent = ++newest <= kRecentCount || now - record->at < kRecentAge;
    if (!recent) break;
    if (!record->vouched && !record->resolved) chain_tainted_ = true;
  }
}

std::optional<std::string> TopNavigationGuard::judge_top_response(std::string_view address) {
  if (listed(address)) return std::nullopt;
  const std::size_t key = key_of(address);
  const auto record = std::find_if(records_.rbegin(), records_.rend(),
                                   [&](const Record& r) { return r.key == key; });
  static const std::string kNoGesture =
      "not asked for by a click or a key press, and not one of the game's origins";
  if (record != records_.rend()) {
    // Set even when the answer is a refusal, so that this navigation does not taint a later
    // top-level load.
    record->resolved = true;
    if (!record->redirect) {
      if (record->vouched) return std::nullopt;
      return kNoGesture;
    }
    if (record->gesture) return std::nullopt;
  }
  // A redirect chain without a gesture, or an address no navigation asked for.
  if (chain_tainted_) return kNoGesture;
  return std::nullopt;
}

}  // namespace talvo::app
