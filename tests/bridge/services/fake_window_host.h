// A window host with set values, for the window and webview services' tables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bridge/services/window_host.h"

namespace talvo::bridge::services::testing {

// Supplies window, monitor and webview data that a test sets by hand. The test fills the public
// members of the host, and the queries return them unchanged. A window handed out by the host
// refers back to its FakeWindowState in the map, so a toggle made through it can be read from the
// test's own entry afterwards.
struct FakeWindowState {
  // Inner and outer values differ in each coordinate, so a service that mixes them up gives a
  // visibly wrong number.
  PhysicalSize inner{2560, 1600};
  PhysicalSize outer{2562, 1640};
  PhysicalPosition inner_position{101, 139};
  PhysicalPosition outer_position{100, 100};
  double scale = 2;
  Theme theme = Theme::kDark;
  std::string title = "Talvo";
  // A flag that is missing here reads as false, so a test lists just the ones it wants set.
  std::map<WindowFlag, bool> flags{};
  std::optional<MonitorInfo> monitor{};
  int toggles = 0;
};

class FakeWindowHost final : public WindowHost {
 public:
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, state] : windows) labels.push_back(label);
    return labels;
  }
  // An unknown label gives null. The returned object holds a reference into the map, so the entry
  // must not be erased while it is in use; adding other windows does not move it.
  std::unique_ptr<HostWindow> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return nullptr;
    return std::make_unique<Window>(it->second);
  }
  std::vector<MonitorInfo> monitors() const override { return all_monitors; }
  std::optional<MonitorInfo> primary_monitor() const override { return primary; }
  CursorPosition cursor_position() const override { return cursor; }
  std::vector<WebviewInfo> webviews() const override { return views; }
  // Bounds are looked up apart from `views`, so a webview listed there still has none until
  // view_bounds gets an entry.
  std::optional<PhysicalRect> webview_bounds(std::string_view label) const override {
    auto it = view_bounds.find(std::string(label));
    if (it == view_bounds.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, FakeWindowState> windows;
  std::vector<MonitorInfo> all_monitors;
  std::optional<MonitorInfo> primary;
  CursorPosition cursor;
  std::vector<WebviewInfo> views;
  std::map<std::string, PhysicalRect> view_bounds;

 private:
  class Window final : public HostWindow {
   public:
    explicit Window(FakeWindowState& state) : state_(state) {}
    PhysicalSize inner_size() const override { return state_.inner; }
    PhysicalSize outer_size() const override { return state_.outer; }
    PhysicalPosition inner_position() const override { return state_.inner_position; }
    PhysicalPosition outer_position() const override { return state_.outer_position; }
    double scale_factor() const override { return state_.scale; }
    Theme theme() const override { return state_.theme; }
    std::string title() const override { return state_.title; }
    bool flag(WindowFlag flag) const override {
      // Looking up with find keeps a mere question from adding an entry to the map.
      auto it = state_.flags.find(flag);
      return it != state_.flags.end() && it->second;
    }
    std::optional<MonitorInfo> current_monitor() const override { return state_.monitor; }
    void toggle_maximize() override {
      ++state_.toggles;
      // The first toggle of an unset flag gives true and the second gives false, while `toggles`
      // reaches 2.
      state_.flags[WindowFlag::kMaximized] = !flag(WindowFlag::kMaximized);
    }

   private:
    FakeWindowState& state_;
  };
};

}  // namespace talvo::bridge::services::testing
