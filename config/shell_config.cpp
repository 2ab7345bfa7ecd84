#include "config/shell_config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/assets.h"
#include "config/build_settings.h"
#include "config/icon_resources.h"
#include "config/permissions.h"
#include "platform/gobject_ptr.h"

namespace talvo::config {

namespace {

// The first PNG of the icon set, embedded at build time, as 8-bit RGBA rows from the top.
std::expected<Icon, std::string> load_default_icon() {
  GError* raw_error = nullptr;
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_resource(kWindowIconResources.front(), &raw_error));
  GErrorPtr error(raw_error);
  if (!pixbuf) return std::unexpected(std::string("default window icon: ") + error->message);
  auto with_alpha =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  if (!with_alpha || gdk_pixbuf_get_bits_per_sample(with_alpha.get()) != 8) {
    return std::unexpected(std::string("default window icon: not an 8-bit image"));
  }
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha.get()));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t row = 0; row < icon.height; ++row) {
    const guint8* line = pixels + static_cast<std::size_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), line, line + std::size_t{icon.width} * 4);
  }
  return icon;
}

}  // namespace

std::string ShellConfig::app_base_url() const {
  // A development server address would replace the shell's own origin; this build has none.
  return dev_server_url.value_or("bridge://localhost");
}

std::string ShellConfig::default_start_url() const { return "https://" + game_host + "/steam"; }

std::expected<ShellConfig, std::string> build_shell_config(DevelopmentOrigins development) {
  ShellConfig config;
  config.product_name = "Talvo";
  auto version = parse_semver(build::kVersion);
  if (!version)
    return std::unexpected("invalid version " + std::string(build::kVersion) + ": " +
                           version.error());
  config.version = *version;
  config.identifier = build::kIdentifier;
  config.package_name = config.product_name;
  config.package_authors = "Pruvel";
  config.package_description = "Talvo desktop shell";
  config.build_unit_name = "talvo-desktop";
  config.use_identifier_as_toolkit_id = false;
  auto icon = load_default_icon();
  if (!icon) return std::unexpected(icon.error());
  config.default_window_icon = std::move(*icon);
  config.frontend_folder = "../src";
  config.security.invoke_pattern = InvokePattern::kDirect;
  // Every page gets the script interface __BRIDGE__, after the bridge's own scripts.
  config.global_api = true;
  config.bundle_type = build::kBundleType;
  config.game_host = build::kGameHost;
  // A pattern that does not compile is a broken build, not a run-time condition.
  auto permissions = make_permissions(config.game_host, development);
  if (!permissions) return std::unexpected(permissions.error());
  config.permissions = std::move(*permissions);
  config.assets = embedded_assets();
  return config;
}

}  // namespace talvo::config
