/*
 * Picks the start address from the environment or the default and parses it, wrapping a parse
 * failure in a message.
 */
#include "app/start_url.h"

#include <glib.h>

namespace talvo::app {

std::expected<url::Url, std::string> resolve_start_url(const Environment& env,
                                                       const std::string& default_url) {
  // `text` refers into this optional without copying, so it must outlive the parse and the
  // message. An empty value still counts as set.
  std::optional<std::string> value = env.variable("TALVO_DESKTOP_URL");
  // A value that is not UTF-8 is treated as unset, silently.
  const std::string& text =
      value && g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr)
          ? *value
          : default_url;
  auto parsed = url::parse(text);
  if (!parsed) {
    return std::unexpected("TALVO_DESKTOP_URL is not a valid URL (" + text + "): " + parsed.error());
  }
  return std::move(*parsed);
}

}  // namespace talvo::app
