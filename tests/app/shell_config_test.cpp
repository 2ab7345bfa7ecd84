/*
 * Builds the shell's configuration anew in every test and compares it with the fixed values this
 * build has to carry. The builder returns either a configuration or an error text, so each test
 * asserts success before it reads a field. The tests share no state and can run in any order. The
 * last one goes beyond plain values: it puts the start address to the permission table and looks
 * up a page among the assets.
 */
#include "config/shell_config.h"

#include <gtest/gtest.h>

#include "config/assets.h"
#include "config/permissions.h"

namespace talvo::config {
namespace {

TEST(ShellConfig, CarriesTheBuildsIdentity) {
  auto built = build_shell_config(DevelopmentOrigins::kAdmitted);
  ASSERT_TRUE(built.has_value()) << built.error();
  const ShellConfig& config = *built;

  EXPECT_EQ(config.product_name, "Talvo");
  EXPECT_EQ(config.version, (SemVer{0, 2, 1, "", ""}));
  EXPECT_EQ(config.version.to_string(), "0.2.1");
  EXPECT_EQ(config.identifier, "com.pruvel.talvo");
  EXPECT_EQ(config.package_name, "Talvo");
  EXPECT_EQ(config.package_authors, "Pruvel");
  EXPECT_EQ(config.package_description, "Talvo desktop shell");
  EXPECT_EQ(config.build_unit_name, "talvo-desktop");
  EXPECT_FALSE(config.use_identifier_as_toolkit_id);
  EXPECT_TRUE(config.declared_windows.empty());
  EXPECT_EQ(config.frontend_folder, "../src");
  EXPECT_FALSE(config.dev_server_url.has_value());
  EXPECT_TRUE(config.service_config.empty());
  EXPECT_EQ(config.bundle_type, "appimage");
}

TEST(ShellConfig, SecurityPolicyAddsNothingToPages) {
  auto config = build_shell_config(DevelopmentOrigins::kAdmitted);
  ASSERT_TRUE(config.has_value()) << config.error();
  const SecurityPolicy& policy = config->security;
  EXPECT_FALSE(policy.content_security_policy.has_value());
  EXPECT_FALSE(policy.dev_content_security_policy.has_value());
  EXPECT_FALSE(policy.freeze_prototype);
  EXPECT_FALSE(policy.extra_headers.has_value());
  EXPECT_EQ(policy.invoke_pattern, InvokePattern::kDirect);
  EXPECT_TRUE(policy.capabilities.empty());
}

TEST(ShellConfig, DefaultIconIsThe32PixelRgbaImage) {
  auto config = build_shell_config(DevelopmentOrigins::kAdmitted);
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_TRUE(config->default_window_icon.has_value());
  const Icon& icon = *config->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at four bytes each make 4096. It is asserted because the loop below relies on
  // whole pixels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // A glyph on a transparent background: some pixels clear, some opaque.
  int transparent = 0;
  int opaque = 0;
  // Visits the alpha byte of each pixel: 3, 7 and so on up to 4095. Partly transparent pixels
  // count for neither side.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i] == 0) ++transparent;
    if (icon.rgba[i] == 255) ++opaque;
  }
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 100);
}

TEST(ShellConfig, StartPageAndGrantsDeriveFromOneHost) {
  auto config = build_shell_config(DevelopmentOrigins::kAdmitted);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->game_host, "talvo.pruvel.com");
  EXPECT_EQ(config->default_start_url(), "https://talvo.pruvel.com/steam");
  EXPECT_EQ(config->app_base_url(), "bridge://localhost");
  ASSERT_NE(config->permissions, nullptr);
  // The address is parsed first because the permission check takes a URL, not text. If host and
  // grants drifted apart, the start page would lose its commands and the check below would fail.
  auto game_page = url::parse(config->default_start_url());
  ASSERT_TRUE(game_page.has_value());
  EXPECT_TRUE(config->permissions->check_invoke("load_settings", *game_page, "main", "main"));
  ASSERT_NE(config->assets, nullptr);
  EXPECT_TRUE(config->assets->lookup("/index.html").has_value());
}

}  // namespace
}  // namespace talvo::config
