// The service "menu": menus and their items as resources of the page, built from GTK menus. The
// shell itself makes none.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/services/resources.h"

namespace talvo::bridge::services {

enum class MenuKind { kMenu, kSubmenu, kItem, kCheck, kIcon, kPredefined };

enum class PredefinedItem {
  kSeparator,
  kCopy,
  kCut,
  kPaste,
  kSelectAll,
  kUndo,
  kRedo,
  kCloseWindow,
  kQuit
};

// The page's names of the kinds and predefined items.
std::optional<MenuKind> menu_kind_from_name(std::string_view name);
std::string_view menu_kind_name(MenuKind kind);
std::optional<PredefinedItem> predefined_item_from_name(std::string_view name);

// An accelerator as the item shows it.
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};
// "Ctrl+Shift+S", "CmdOrCtrl+Q", "Alt+F4", "Shift+Plus", or the toolkit's "<Control>s":
//   "invalid accelerator `TEXT`" when it names no key or an unknown modifier.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// What the menus need from the application.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // The toplevel window and the web view of the window with this label, or null.
  virtual GtkWindow* window(std::string_view label) = 0;
  virtual WebKitWebView* web_view(std::string_view label) = 0;
  // Shows `bar` above the page of that window, replacing any bar there; null removes the bar.
  // False when there is no such window.
  virtual bool set_menu_bar(std::string_view window_label, GtkWidget* bar) = 0;
  // Ends the program as the shell's own quit command does.
  virtual void quit() = 0;
};

class MenuEntry;
struct MenuBudget;

// Main thread only: every command touches GTK.
class MenuService final : public Service {
 public:
  // What one page may hold at once, menus and items together. Each counts from `new` until its
  // id is closed and no open menu holds it; making one more fails with
  //   "too many menus and menu items in this page (at most 1000): close some first"
  // Making and freeing a menu costs tens of microseconds of the main thread, so a page that
  // makes all of them in one call, or goes while it holds them all, stays within about 50 ms.
  static constexpr std::size_t kMenuLimit = 1000;

  MenuService(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuHost> host);
  ~MenuService() override;
  std::string name() const override { return "menu"; }
  void page_gone(std::string_view webview_label) override;

  // For tests: the GTK widget of a menu or item (a GtkMenu for a Menu, a GtkMenuItem otherwise).
  GtkWidget* widget_of(std::string_view webview_label, Rid rid) const;

 private:
  struct Making;
  struct Rows;
  static const Command kCommands[];

  std::expected<std::shared_ptr<MenuEntry>, std::string> make(Making& making,
                                                              const nlohmann::json& kind,
                                                              const nlohmann::json& options);
  std::expected<std::vector<std::shared_ptr<MenuEntry>>, std::string> items_of(
      Making& making, std::string_view key, const nlohmann::json& items);
  nlohmann::ordered_json ref_of(std::string_view webview_label, const MenuEntry& entry) const;
  std::expected<nlohmann::ordered_json, std::string> set_window_menu(Making& making,
                                                                     std::string_view window);

  std::shared_ptr<ResourceTable> table_;
  std::shared_ptr<MenuHost> host_;
  // The menu shown as each window's menu bar, kept while it is shown.
  std::map<std::string, std::shared_ptr<MenuEntry>, std::less<>> window_menus_;
  // What the current page of each web view holds; a page that goes leaves its count to the
  // menus still being freed, and the next page starts from none.
  std::map<std::string, std::shared_ptr<MenuBudget>, std::less<>> budgets_;
};

}  // namespace talvo::bridge::services
