/*
 * Sorts load errors into problem kinds, limits reloads and spaces out retries, picks the address a
 * retry loads and builds the error page. Only RecoveryPolicy keeps state: the times of recent
 * reloads and the failures in a row. For the page, fill_error_page checks and hashes the
 * template's script, takes the wording from problem_text and passes both to fill_template, which
 * escapes each value as its placeholder asks.
 */
#include "app/recovery.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/url.h"

namespace talvo::app {

namespace {

// The engine's own error domains, by the names it registers them under.
constexpr std::string_view kNetworkDomain = "WebKitNetworkError";
constexpr int kNetworkCancelled = 302;
constexpr std::string_view kPolicyDomain = "WebKitPolicyError";
// A policy decision stopped the load (a download, or an answer the shell refused): the page
// that was shown stays.
constexpr int kPolicyInterrupted = 102;
// A plug-in or the media player takes the load over.
constexpr std::array<std::string_view, 2> kHandedOver{"WebKitPluginError", "WebKitMediaError"};
constexpr int kWillHandleLoad = 204;

// The address as parsed when it is an http or https one.
std::optional<std::string> web_address(std::string_view address) {
  // Callers get the parser's serialised form, not the text they passed in; text that does not
  // parse counts as no web address.
  auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return parsed->href();
}

}  // namespace

// Domains are compared by name, so no engine header is needed here. An error that is not singled
// out ends as kOther, so an unfamiliar one still counts as a failure of the page.
std::optional<LoadProblem> classify_load_error(std::string_view domain, int code) {
  if (domain == kPolicyDomain) {
    if (code == kPolicyInterrupted) return std::nullopt;
    return LoadProblem::kPolicy;
  }
  // Both the domain and the code must match; any other code from these domains falls through to
  // kOther at the end.
  if (std::ranges::find(kHandedOver, domain) != kHandedOver.end() && code == kWillHandleLoad) {
    return std::nullopt;
  }
  if (domain == kNetworkDomain) {
    if (code == kNetworkCancelled) return std::nullopt;
    return LoadProblem::kOther;
  }
  // Codes have a meaning only within their domain, so they are looked at after the domain is
  // known.
  if (domain == g_quark_to_string(G_IO_ERROR)) {
    switch (code) {
      case G_IO_ERROR_CANCELLED:
        return std::nullopt;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadProblem::kRefused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadProblem::kTimedOut;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return LoadProblem::kUnreachable;
      default:
        return LoadProblem::kOther;
    }
  }
  if (domain == g_quark_to_string(G_RESOLVER_ERROR)) return LoadProblem::kNameNotResolved;
  if (domain == g_quark_to_string(G_TLS_ERROR)) return LoadProblem::kTls;
  return LoadProblem::kOther;
}

// The switch has no default, which lets a compiler warn when a new LoadProblem lacks its text. The
// views point at string literals and so stay valid for the whole run.
ProblemText problem_text(LoadProblem problem) {
  switch (problem) {
    case LoadProblem::kRefused:
      return {"服务器拒绝了连接。", "The server refused the connection."};
    case LoadProblem::kNameNotResolved:
      return {"找不到服务器的地址。", "The server's name could not be found."};
    case LoadProblem::kUnreachable:
      return {"无法连接到服务器所在的网络。", "The server's network cannot be reached."};
    case LoadProblem::kTls:
      return {"无法与服务器建立安全连接，服务器的证书不可信。",
              "No secure connection could be made: the server's certificate is not trusted."};
    case LoadProblem::kTimedOut:
      return {"服务器长时间没有响应。", "The server did not answer in time."};
    case LoadProblem::kCrashed:
      return {"页面多次意外停止运行。", "The page stopped working several times in a row."};
    case LoadProblem::kPolicy:
      return {"页面转到了一个无法打开的地址。",
              "The page led to an address that cannot be opened."};
    case LoadProblem::kOther:
      break;
  }
  return {"页面无法加载。", "The page could not be loaded."};
}

RecoveryPolicy::AfterCrash RecoveryPolicy::on_web_process_gone(RecoveryClock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() >= kReloadWindow) reloads_.pop_front();
  // With reloads at 0, 10 and 20 seconds, a crash at 50 gets the error page; at 60 the first entry
  // has expired and a reload is allowed again. A crash answered with the error page is not
  // recorded, so it does not lengthen the wait.
  if (static_cast<int>(reloads_.size()) >= kReloadsPerWindow) return AfterCrash::kShowErrorPage;
  reloads_.push_back(now);
  return AfterCrash::kReload;
}

std::chrono::seconds RecoveryPolicy::on_failure() {
  // Doubling stops once the longest pause is reached, so the count cannot overflow the shift.
  std::chrono::seconds pause = kFirstPause;
  // Failures in a row give 2, 4, 8, 16, 32 and then 60 seconds: the sixth doubles up to 64, which
  // ends the loop, and min cuts it to 60.
  for (int i = 0; i < failures_ && pause < kLongestPause; ++i) pause *= 2;
  ++failures_;
  return std::min(pause, kLongestPause);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again. Bytes of
  // multi-byte characters are all above 0x7F and match none of the cases.
  for (char c : url::utf8_lossy(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  const std::string valid = url::utf8_lossy(text);
  std::string out = "\"";
  auto escape = [&](unsigned code) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
    out += buffer;
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      escape(c);
    } else if (c == 0xE2 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      // In UTF-8 these are the three bytes E2 80 A8 and E2 80 A9. Two are skipped here and the
      // loop's own step passes the third.
      escape(static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Copies the template from left to right, with `at` just past the last placeholder handled.
// Inserted values are not scanned again, so a "{{" inside an address stays plain text. Values that
// no placeholder names are ignored.
std::expected<std::string, std::string> fill_template(
    std::string_view page, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(page.size());
  size_t at = 0;
  for (;;) {
    const size_t open = page.find("{{", at);
    if (open == std::string_view::npos) break;
    const size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("unclosed placeholder in the page template"));
    }
    out.append(page.substr(at, open - at));
    const std::string_view placeholder = page.substr(open + 2, close - open - 2);
    // "html:reason_en" splits into the kind "html" and the name "reason_en". Without a colon the
    // whole text is the kind and the name is empty.
    const size_t colon = placeholder.find(':');
    const std::string_view kind = placeholder.substr(0, colon);
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : placeholder.substr(colon + 1);
    const auto value = values.find(name);
    if (value == values.end()) {
      return std::unexpected("no value for {{" + std::string(placeholder) + "}}");
    }
    if (kind == "html") {
      out += html_escape(value->second);
    } else if (kind == "json") {
      out += json_string(value->second);
    } else {
      return std::unexpected("unknown placeholder {{" + std::string(placeholder) + "}}");
    }
    at = close + 2;
  }
  // The text after the last placeholder, or the whole template if it has none.
  out.append(page.substr(at));
  return out;
}

std::string retry_address(std::string_view requested, std::string_view start_address) {
  // Compared before the scheme is looked at, because the start page may be retried even if it is
  // not http or https.
  if (requested == start_address) return std::string(start_address);
  if (auto web = web_address(requested)) return *web;
  return std::string(start_address);
}

std::string retry_address(std::string_view requested, std::string_view failed,
                          std::string_view start_address) {
  // A failed address only decides whether the request is kept; it is not itself retried. An https
  // request redirected to data: gives the start page, while one that failed at another https
  // address gives the address first requested.
  if (failed != start_address && !web_address(failed)) return std::string(start_address);
  return retry_address(requested, start_address);
}

// The hash covers the exact bytes of `text`, so a single changed space gives another source. The
// result has 51 characters: the 7 of the prefix and 44 of Base64 for 32 bytes.
std::string csp_hash_source(std::string_view text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  std::array<guint8, 32> digest{};
  // Goes in as the room in `digest` and comes back as the number of bytes written.
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest.data(), length);
  std::string source = std::string("sha256-") + encoded;
  // GLib allocated this text, so it is released with g_free once `source` holds a copy.
  g_free(encoded);
  return source;
}

std::expected<std::string, std::string> fill_error_page(std::string_view page_template,
                                                        std::string_view address,
                                                        LoadProblem problem, unsigned retry_seconds,
                                                        std::string_view log_path) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  const size_t open = page_template.find(kOpen);
  const size_t close =
      open == std::string_view::npos ? open : page_template.find(kClose, open + kOpen.size());
  // The second search leaves out the closing bracket, so a later script element with attributes is
  // found too.
  if (close == std::string_view::npos ||
      page_template.find("<script", close) != std::string_view::npos) {
    return std::unexpected(std::string("the error page needs exactly one script element"));
  }
  const std::string_view script =
      page_template.substr(open + kOpen.size(), close - open - kOpen.size());
  // Its hash is taken before filling: a value inside it would change it.
  if (script.find("{{") != std::string_view::npos) {
    return std::unexpected(std::string("the error page's script holds a placeholder"));
  }
  const ProblemText text = problem_text(problem);
  // The script holds no "{{", so fill_template copies it unchanged and the hash taken from the
  // template fits the finished page.
  return fill_template(page_template,
                       {
                           {"address", std::string(address)},
                           {"log_path", log_path.empty() ? std::string("无 · none in this run")
                                                         : std::string(log_path)},
                           {"reason_zh", std::string(text.chinese)},
                           {"reason_en", std::string(text.english)},
                           {"retry_seconds", std::to_string(retry_seconds)},
                           {"script_hash", csp_hash_source(script)},
                       });
}

}  // namespace talvo::app
