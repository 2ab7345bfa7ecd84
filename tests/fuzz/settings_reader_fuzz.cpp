// Fuzzes the settings file reader: whatever the bytes, it must not crash, every record that
// leaves it normalised is acceptable, and a record it read renders back to texts that read the
// same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_record.h"

namespace {

bool is_acceptable(const talvo::settings::SettingsFile& record) {
  const auto& display = record.display;
  bool mode_ok =
      display.mode == "windowed" || display.mode == "borderless" || display.mode == "fullscreen";
  bool size_ok =
      std::find(talvo::settings::kAcceptedSizes.begin(), talvo::settings::kAcceptedSizes.end(),
                std::pair{display.width, display.height}) != talvo::settings::kAcceptedSizes.end();
  return mode_ok && size_ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<talvo::settings::SettingsFile> parsed = talvo::settings::parse_settings(text);
  talvo::settings::SettingsFile record =
      parsed ? talvo::settings::normalize_settings(*parsed) : talvo::settings::default_settings();
  if (!is_acceptable(record)) std::abort();
  if (parsed) {
    if (talvo::settings::parse_settings(talvo::settings::render_settings(*parsed)) != parsed)
      std::abort();
    if (talvo::settings::parse_settings(talvo::settings::render_settings_compact(*parsed)) !=
        parsed)
      std::abort();
  }
  return 0;
}
