/*
 * Builds GTK menus from a page's descriptions and lets the page change them, show them as a
 * window's menu bar or pop them up. A command enters through a `Rows` wrapper, which looks up the
 * entry it names and closes the ids of new entries again if the command fails. Entries live in the
 * resource table by id and are also held by the menu they are in, so closing an id does not take
 * an item out of its menu. The tree of `MenuEntry` objects is the lasting state, and `attach` and
 * `detach` keep it in step with the widgets; pop-up widgets are made late, by `give_menus`.
 * Activated items either run a predefined action or send their id to the page's channel.
 */
#include "bridge/services/menu.h"

#include <algorithm>
#include <array>
#include <set>

#include "bridge/channel.h"
#include "bridge/services/args.h"
#include "bridge/services/image.h"
#include "platform/gobject_ptr.h"
#include "platform/signals.h"

namespace talvo::bridge::services {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Read in both directions, by menu_kind_from_name and menu_kind_name. Names must match exactly,
// including case.
constexpr std::pair<std::string_view, MenuKind> kKinds[] = {
    {"Menu", MenuKind::kMenu},     {"Submenu", MenuKind::kSubmenu},
    {"MenuItem", MenuKind::kItem}, {"Check", MenuKind::kCheck},
    {"Icon", MenuKind::kIcon},     {"Predefined", MenuKind::kPredefined},
};

// `text` is the label used when the page gives none, and `accelerator` is the shortcut shown when
// the page gives none.
struct PredefinedEntry {
  std::string_view name;
  PredefinedItem item;
  const char* text;
  const char* accelerator;  // shown only
};
// Separator stays first, as predefined_entry falls back to the first row. An accelerator of any
// other row must parse: MenuService::make takes the parse result without checking it.
constexpr PredefinedEntry kPredefined[] = {
    {"Separator", PredefinedItem::kSeparator, "", ""},
    {"Copy", PredefinedItem::kCopy, "Copy", "<Control>c"},
    {"Cut", PredefinedItem::kCut, "Cut", "<Control>x"},
    {"Paste", PredefinedItem::kPaste, "Paste", "<Control>v"},
    {"SelectAll", PredefinedItem::kSelectAll, "Select All", "<Control>a"},
    {"Undo", PredefinedItem::kUndo, "Undo", "<Control>z"},
    {"Redo", PredefinedItem::kRedo, "Redo", "<Control><Shift>z"},
    {"CloseWindow", PredefinedItem::kCloseWindow, "Close Window", "<Control>w"},
    {"Quit", PredefinedItem::kQuit, "Quit", "<Control>q"},
};

const PredefinedEntry& predefined_entry(PredefinedItem item) {
  for (const auto& entry : kPredefined) {
    if (entry.item == item) return entry;
  }
  return kPredefined[0];
}

// The modifier names of the "+" form.
constexpr std::pair<std::string_view, GdkModifierType> kModifiers[] = {
    {"ctrl", GDK_CONTROL_MASK},      {"control", GDK_CONTROL_MASK},
    {"cmdorctrl", GDK_CONTROL_MASK}, {"commandorcontrol", GDK_CONTROL_MASK},
    {"cmd", GDK_SUPER_MASK},         {"command", GDK_SUPER_MASK},
    {"super", GDK_SUPER_MASK},       {"meta", GDK_META_MASK},
    {"alt", GDK_MOD1_MASK},          {"option", GDK_MOD1_MASK},
    {"shift", GDK_SHIFT_MASK},
};

// Key names of the "+" form that the toolkit spells otherwise.
constexpr std::pair<std::string_view, const char*> kKeyNames[] = {
    {"plus", "plus"},     {"minus", "minus"},    {"space", "space"},
    {"enter", "Return"},  {"return", "Return"},  {"esc", "Escape"},
    {"escape", "Escape"}, {"tab", "Tab"},        {"backspace", "BackSpace"},
    {"delete", "Delete"}, {"insert", "Insert"},  {"home", "Home"},
    {"end", "End"},       {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
    {"up", "Up"},         {"down", "Down"},      {"left", "Left"},
    {"right", "Right"},
};

// Goes through unsigned char because std::tolower is undefined for negative values, which bytes
// from 0x80 on may be as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// For the messages below: a std::string and a string_view cannot be joined with + before C++26.
std::string str(std::string_view text) { return std::string(text); }

}  // namespace

std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
  for (const auto& [text, kind] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::string_view menu_kind_name(MenuKind kind) {
  for (const auto& [text, each] : kKinds) {
    if (each == kind) return text;
  }
  return "";
}

std::optional<PredefinedItem> predefined_item_from_name(std::string_view name) {
  for (const auto& entry : kPredefined) {
    if (entry.name == name) return entry.item;
  }
  return std::nullopt;
}

// Accepts GTK's form, "<Control><Shift>s", and the "+" form, "Ctrl+Shift+S". In the second the key
// is split off from the right first, and what is left must consist of modifier names.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto invalid = [&] { return std::unexpected("invalid accelerator `" + str(text) + "`"); };
  // GTK reads a C string and would ignore whatever follows a NUL, accepting a text that is not
  // what the page wrote.
  if (text.empty() || text.find('\0') != std::string_view::npos) return invalid();
  Accelerator accelerator;
  if (text.front() == '<') {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(str(text).c_str(), &key, &modifiers);
    // gtk_accelerator_parse reports failure by a key of 0.
    if (key == 0) return invalid();
    return Accelerator{key, modifiers};
  }
  // "Ctrl+Shift+S": modifiers, then one key; a trailing "++" is the plus key.
  std::string_view rest = text;
  std::string key_name;
  // "Ctrl++" gives the key "plus" and leaves "Ctrl"; splitting at the last + would leave an empty
  // key name.
  if (rest.ends_with("++")) {
    key_name = "plus";
    rest.remove_suffix(2);
  } else {
    // "Ctrl+Shift+S" splits into "Ctrl+Shift" and "S". "F5" has no + and is all key. "Ctrl+"
    // yields an empty key name, refused below.
    const std::size_t plus = rest.rfind('+');
    key_name = str(plus == std::string_view::npos ? rest : rest.substr(plus + 1));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(0, plus);
  }
  int modifiers = 0;
  // Takes one name per round from the left: "Ctrl+Shift" gives "ctrl", then "shift". Without a
  // further +, `plus` is npos and substr takes the whole rest. An unknown name refuses the whole
  // text; a repeated one changes nothing, as the masks are or-ed.
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    const std::string name = lower(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    auto found = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                              [&](const auto& each) { return each.first == name; });
    if (found == std::end(kModifiers)) return invalid();
    modifiers |= found->second;
  }
  if (key_name.empty()) return invalid();
  guint key = 0;
  // One byte is taken as a character, in lower case, so that "S" and "s" name the same key and
  // Shift comes only from the modifiers.
  if (key_name.size() == 1) {
    key = gdk_unicode_to_keyval(
        static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(key_name[0]))));
    // A lone byte from 0x80 on is no UTF-8 character. A whole non-ASCII character has several
    // bytes and takes the other branch.
    if (static_cast<unsigned char>(key_name[0]) >= 0x80) return invalid();
  } else {
    const std::string name = lower(key_name);
    auto found = std::find_if(std::begin(kKeyNames), std::end(kKeyNames),
                              [&](const auto& each) { return each.first == name; });
    // "PageUp" is found as "pageup" and becomes "Page_Up". A name not in the table, such as "F5",
    // is passed as the page wrote it, because GDK's key names are case-sensitive.
    key = gdk_keyval_from_name(found != std::end(kKeyNames) ? found->second : key_name.c_str());
    // GDK answers an unknown name with VoidSymbol; it is folded into 0 so that one test below
    // covers both branches.
    if (key == GDK_KEY_VoidSymbol) key = 0;
  }
  if (key == 0) return invalid();
  accelerator.key = key;
  accelerator.modifiers = static_cast<GdkModifierType>(modifiers);
  return accelerator;
}

// How many menus and items one page holds, alive: an item whose id is closed still counts while
// a menu holds it.
struct MenuBudget {
  // Raised by the constructor of MenuEntry and lowered by its destructor, so it follows the
  // objects and not the open ids.
  std::size_t held = 0;
};

// One menu or item. Holds one reference on each of its widgets; a menu holds its items.
class MenuEntry final : public Resource, public std::enable_shared_from_this<MenuEntry> {
 public:
  // Entries of one page share the budget object. It lives as long as the last of them, even after
  // the service has dropped it from its map.
  MenuEntry(MenuKind kind, MenuHost& host, std::shared_ptr<MenuBudget> budget)
      : kind(kind), host(&host), budget_(std::move(budget)) {
    ++budget_->held;
  }
  // The items are taken out of the widgets first, because destroying a GTK container destroys its
  // children too, and an item may still be held by its id.
  ~MenuEntry() override {
    --budget_->held;
    // Items outlive the menu that held them when the page still names them.
    for (const auto& child : children) {
      GtkWidget* item = child->widget.get();
      if (item != nullptr && gtk_widget_get_parent(item) != nullptr) {
        gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(item)), item);
      }
      // `parent` is a plain pointer and would dangle; cleared, it also lets the item be put into
      // another menu.
      child->parent = nullptr;
    }
    // gtk_widget_destroy makes the toolkit let go of the widget, and reset then drops this entry's
    // own reference. The fields may be empty, as a menu that was not shown has neither bar nor
    // GtkMenu.
    for (GObjectPtr<GtkWidget>* owned : {&bar, &submenu, &widget}) {
      if (!*owned) continue;
      gtk_widget_destroy(owned->get());
      owned->reset();
    }
  }

  bool holds_items() const { return kind == MenuKind::kMenu || kind == MenuKind::kSubmenu; }
  // An empty optional compares unequal, so entries that are not predefined give false.
  bool is_separator() const { return predefined == PredefinedItem::kSeparator; }
  // The GtkMenu of a Menu or Submenu, once it has one.
  GtkWidget* own_menu() const { return kind == MenuKind::kMenu ? widget.get() : submenu.get(); }
  // Where the items are: the bar while the menu is one, else its own GtkMenu; null before the
  // menu has one.
  GtkMenuShell* shell() const {
    // The bar comes first: a Menu may have both a bar and a GtkMenu, and its items are in the bar
    // then.
    GtkWidget* holder = kind == MenuKind::kMenu && bar ? bar.get() : own_menu();
    return holder != nullptr ? GTK_MENU_SHELL(holder) : nullptr;
  }
  // A GtkMenu is a pop-up window of its own, and GTK's cost of freeing one grows with the number
  // of windows alive. So a Menu or Submenu gets one, with its items in it, only once it is to be
  // shown; so does every submenu below it.
  void give_menus() {
    // Plain items have nothing below them, which ends the recursion.
    if (!holds_items()) return;
    if (own_menu() == nullptr) {
      auto made = GObjectPtr<GtkWidget>::sink(gtk_menu_new());
      GtkWidget* menu = made.get();
      if (kind == MenuKind::kMenu) {
        widget = std::move(made);
        // A Menu has no widget until now, so its enabled state was kept in the entry and is
        // applied here.
        gtk_widget_set_sensitive(menu, enabled);
      } else {
        submenu = std::move(made);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget.get()), menu);
      }
      // False for a Menu shown as a bar: its items stay in the bar and the new GtkMenu remains
      // empty until end_menu_bar moves them over.
      if (shell() == GTK_MENU_SHELL(menu)) {
        for (const auto& child : children) gtk_menu_shell_append(shell(), child->widget.get());
      }
    }
    // Goes on even if this menu already had its GtkMenu, so submenus below that still lack one get
    // theirs.
    for (const auto& child : children) child->give_menus();
  }
  // Puts the items into `to` (which may be null), keeping their order.
  void move_items(GtkWidget* to) {
    for (const auto& child : children) {
      // A GTK widget has at most one parent, so it must leave the old one before it is appended.
      // The entry's own reference keeps it alive in between.
      if (GtkWidget* from = gtk_widget_get_parent(child->widget.get())) {
        gtk_container_remove(GTK_CONTAINER(from), child->widget.get());
      }
      if (to != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(to), child->widget.get());
    }
  }

  // A predefined item runs its action and does not notify the handler. Other items send their id;
  // one without a handler does nothing.
  void activated() {
    if (predefined) {
      run_predefined(*predefined);
      return;
    }
    if (handler) handler->send(InvokeAnswer::ok(json(id)));
  }

  void run_predefined(PredefinedItem item) {
    // Found by label at the time of activation and not kept, so it may be null; the editing
    // command at the end is then skipped.
    WebKitWebView* view = host->web_view(owner);
    const char* editing = nullptr;
    switch (item) {
      case PredefinedItem::kSeparator:
        return;
      case PredefinedItem::kCopy:
        editing = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case PredefinedItem::kCut:
        editing = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case PredefinedItem::kPaste:
        editing = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case PredefinedItem::kSelectAll:
        editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      case PredefinedItem::kUndo:
        editing = WEBKIT_EDITING_COMMAND_UNDO;
        break;
      case PredefinedItem::kRedo:
        editing = WEBKIT_EDITING_COMMAND_REDO;
        break;
      case PredefinedItem::kCloseWindow:
        // As the window's close button: the page's close-requested listeners see it.
        if (GtkWindow* window = host->window(window_label)) gtk_window_close(window);
        return;
      case PredefinedItem::kQuit:
        host->quit();
        return;
    }
    // Reached by the editing cases alone, since the others return. A new case must either set
    // `editing` or return.
    if (view != nullptr) webkit_web_view_execute_editing_command(view, editing);
  }

  MenuKind kind;
  // Not owned; the service passes in the host that it holds.
  MenuHost* host;
  // The page's choice or the resource id as text. Nothing makes it unique, so find_by_id returns
  // the first match.
  std::string id;
  std::string owner;         // the web view of the page that made it
  std::string window_label;  // that page's window
  std::optional<PredefinedItem> predefined;
  // Null when the command that made the item was given no handler.
  std::shared_ptr<Channel> handler;
  GObjectPtr<GtkWidget> widget;   // a Menu's GtkMenu (see give_menus), the GtkMenuItem otherwise
  GObjectPtr<GtkWidget> submenu;  // a Submenu's GtkMenu (see give_menus)
  bool enabled = true;            // a Menu's, kept for its GtkMenu
  GObjectPtr<GtkWidget> bar;      // a Menu's GtkMenuBar while a window shows it
  // Null for a Menu and for a Separator; need_text and set_accelerator rely on this to refuse
  // them.
  GtkWidget* label = nullptr;     // the text's label, inside `widget`
  GtkWidget* image = nullptr;     // an Icon item's image, inside `widget`
  // Not owned. Set by `attach`, cleared by `detach` and by the parent's destructor; non-null means
  // that the item is taken.
  MenuEntry* parent = nullptr;
  // Same order as the widgets in `shell()`, when there is one: a position is used as an index into
  // both.
  std::vector<std::shared_ptr<MenuEntry>> children;

 private:
  std::shared_ptr<MenuBudget> budget_;
};

namespace {

// How deep menus nest: a Menu, its items, the items of their submenus, ... Deeper trees are
// refused, so that nothing walking a tree can run out of stack.
constexpr std::size_t kMenuDepthLimit = 16;

std::string depth_text() {
  return "menus nest at most " + std::to_string(kMenuDepthLimit) + " levels deep";
}

// The levels of the tree that `entry` heads: 1 for an item.
std::size_t height(const MenuEntry& entry) {
  std::size_t below = 0;
  for (const auto& child : entry.children) below = std::max(below, height(*child));
  return 1 + below;
}

// Puts `items` into `menu` from `position` on, after checking every one of them.
std::expected<void, std::string> attach(MenuEntry& menu,
                                        const std::vector<std::shared_ptr<MenuEntry>>& items,
                                        std::size_t position) {
  // A position equal to the item count is allowed and appends. The checks of this function come
  // before its first change, so a refused call leaves the menu as it was.
  if (position > menu.children.size()) {
    return std::unexpected("position " + std::to_string(position) +
                           " is out of range: the menu has " +
                           std::to_string(menu.children.size()) + " items");
  }
  // Catches an item named twice in the same list: `parent` is set only in the second loop and
  // would still be null for the repeat.
  std::set<const MenuEntry*> seen;
  for (const auto& item : items) {
    if (item->kind == MenuKind::kMenu) {
      return std::unexpected(std::string("a Menu cannot be an item of another menu"));
    }
    if (item->parent != nullptr || !seen.insert(item.get()).second) {
      return std::unexpected("item " + item->id + " is already in a menu");
    }
    std::size_t levels = 0;
    // The way up from `menu` serves two ends: meeting the item itself means a cycle, and the count
    // is the level at which `menu` lies. With `menu` at level 3, an item of height 13 reaches
    // level 16 and passes; one of height 14 is refused.
    for (const MenuEntry* above = &menu; above != nullptr; above = above->parent) {
      if (above == item.get()) return std::unexpected(std::string("a menu cannot hold itself"));
      ++levels;
    }
    if (levels + height(*item) > kMenuDepthLimit) return std::unexpected(depth_text());
  }
  // Null while the menu has no widget to hold items. They are then recorded in `children` only,
  // and give_menus or move_items places the widgets later.
  GtkMenuShell* shell = menu.shell();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (shell != nullptr) {
      // The menu may be showing: the items' submenus must open.
      items[i]->give_menus();
      gtk_menu_shell_insert(shell, items[i]->widget.get(), static_cast<gint>(position + i));
    }
    // Adding i keeps the given order: two items inserted at position 1 end up at 1 and 2, in the
    // list as in the widget.
    menu.children.insert(menu.children.begin() + static_cast<long>(position + i), items[i]);
    items[i]->parent = &menu;
  }
  return {};
}

// The caller must have checked `position`. The copied pointer keeps the item alive through the
// erase, which may drop its last other holder, and goes back to the caller.
std::shared_ptr<MenuEntry> detach(MenuEntry& menu, std::size_t position) {
  std::shared_ptr<MenuEntry> item = menu.children[position];
  if (GtkMenuShell* shell = menu.shell()) {
    gtk_container_remove(GTK_CONTAINER(shell), item->widget.get());
  }
  menu.children.erase(menu.children.begin() + static_cast<long>(position));
  item->parent = nullptr;
  return item;
}

// Depth first: an item is compared before the items of its own submenu, and these before its next
// neighbour. The menu the search starts from is not compared.
const MenuEntry* find_by_id(const MenuEntry& menu, std::string_view id) {
  for (const auto& child : menu.children) {
    if (child->id == id) return child.get();
    if (const MenuEntry* found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// A Menu shown as a window's menu bar goes back to being a menu.
void end_menu_bar(MenuEntry& menu) {
  if (!menu.bar) return;
  // The items leave before the bar is destroyed, as they would be destroyed with it. If the menu
  // has no GtkMenu yet, they stay without a parent until it gets one.
  menu.move_items(menu.widget.get());
  // Taken out of the entry before it is destroyed, so that `shell()` no longer leads to it.
  GObjectPtr<GtkWidget> bar = std::move(menu.bar);
  gtk_widget_destroy(bar.get());
}

}  // namespace

// What one command is making: the handler its new items get, the ids it made so far (closed
// again when it fails) and how deep the item description being made lies.
struct MenuService::Making {
  std::string_view command;
  const InvokeRequest& request;
  const Resolver& resolver;
  // Filled by Rows::take_handler before anything is made; nested items receive the same channel.
  std::shared_ptr<Channel> handler;
  // Holds ids of entries this command made, not of existing ones that the page named by id.
  std::vector<Rid> created;
  // Raised by items_of around the making of each nested description; 0 for the entry that `new`
  // itself makes.
  std::size_t depth = 0;
};

namespace {

// The image scaled to menu-icon size, keeping its aspect.
GObjectPtr<GdkPixbuf> icon_pixbuf(const ImageResource& image) {
  // g_bytes_new copies the pixels, so the icon does not depend on the image resource staying open.
  // The stride of width * 4 matches the packed rows of ImageResource.
  auto bytes = GBytesPtr(g_bytes_new(image.rgba().data(), image.rgba().size()));
  auto full = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
      static_cast<int>(image.height()), static_cast<int>(image.width()) * 4));
  constexpr double kSide = 16;
  // 64x32 gives min(0.25, 0.5) = 0.25 and so 16x8. Smaller images are enlarged: 8x8 becomes 16x16.
  const double scale = std::min(kSide / image.width(), kSide / image.height());
  // Long thin images would round down to nothing: 1000x10 scales to 16x0.16, and the height is
  // raised to 1.
  const int w = std::max(1, static_cast<int>(image.width() * scale));
  const int h = std::max(1, static_cast<int>(image.height() * scale));
  return GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_scale_simple(full.get(), w, h, GDK_INTERP_BILINEAR));
}

std::string options_error(std::string_view command, std::string_view field, const json& value,
                          std::string_view expected) {
  return invalid_args_text(command, "options",
                           "field `" + str(field) + "`: " + json_type_mismatch(value, expected));
}

}  // namespace

OrderedJson MenuService::ref_of(std::string_view webview_label, const MenuEntry& entry) const {
  // The table answers 0 for an entry that is not open for this page, for instance an item whose id
  // was closed while its menu kept it. The page then sees a null `rid` beside the `id` and `kind`.
  const Rid rid = table_->id_of(webview_label, &entry);
  OrderedJson ref;
  ref["rid"] = rid == 0 ? OrderedJson(nullptr) : OrderedJson(rid);
  ref["id"] = entry.id;
  ref["kind"] = std::string(menu_kind_name(entry.kind));
  return ref;
}

// Reads and checks the options first, then builds the entry and its widget, then its items, and
// enters it into the table last. If a later step fails, the new entry goes with its local pointer,
// while nested ones already in the table are closed through `making.created`.
std::expected<std::shared_ptr<MenuEntry>, std::string> MenuService::make(Making& making,
                                                                         const json& kind_value,
                                                                         const json& options) {
  const std::string_view command = making.command;
  if (!kind_value.is_string()) {
    return std::unexpected(
        invalid_args_text(command, "kind", json_type_mismatch(kind_value, "a string")));
  }
  auto kind = menu_kind_from_name(kind_value.get_ref<const std::string&>());
  if (!kind) return std::unexpected("unknown menu kind `" + kind_value.get<std::string>() + "`");
  // Null stands for no options at all; `field` then finds nothing and the defaults apply.
  if (!options.is_null() && !options.is_object()) {
    return std::unexpected(
        invalid_args_text(command, "options", json_type_mismatch(options, "a map")));
  }
  // A reference into the map, so that the budget made for a page's first entry is stored there for
  // the next ones.
  std::shared_ptr<MenuBudget>& budget = budgets_[making.request.webview_label];
  if (budget == nullptr) budget = std::make_shared<MenuBudget>();
  // Tested for nested entries too, as they come through here one by one. A parent is counted
  // before its items are made.
  if (budget->held >= kMenuLimit) {
    return std::unexpected("too many menus and menu items in this page (at most " +
                           std::to_string(kMenuLimit) + "): close some first");
  }
  // A field set to null counts as missing, so the helpers below need not tell the two apart.
  auto field = [&](const char* name) -> const json* {
    if (!options.is_object()) return nullptr;
    auto it = options.find(name);
    return it == options.end() || it->is_null() ? nullptr : &*it;
  };
  auto text_field =
      [&](const char* name) -> std::expected<std::optional<std::string>, std::string> {
    const json* value = field(name);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string())
      return std::unexpected(options_error(command, name, *value, "a string"));
    if (auto too_long = name_text_too_long(command, name, value->get_ref<const std::string&>()))
      return std::unexpected(*too_long);
    return std::optional<std::string>(value->get<std::string>());
  };
  auto bool_field = [&](const char* name) -> std::expected<std::optional<bool>, std::string> {
    const json* value = field(name);
    if (value == nullptr) return std::optional<bool>();
    if (!value->is_boolean())
      return std::unexpected(options_error(command, name, *value, "a boolean"));
    return std::optional<bool>(value->get<bool>());
  };

  // The type checks down to `accelerator` do not depend on the kind: a wrong `checked` fails even
  // for a plain MenuItem, where a correct one is ignored.
  auto id = text_field("id");
  if (!id) return std::unexpected(id.error());
  auto text = text_field("text");
  if (!text) return std::unexpected(text.error());
  auto enabled = bool_field("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto checked = bool_field("checked");
  if (!checked) return std::unexpected(checked.error());
  auto accelerator_text = text_field("accelerator");
  if (!accelerator_text) return std::unexpected(accelerator_text.error());
  std::optional<Accelerator> accelerator;
  if (*accelerator_text) {
    auto parsed = parse_accelerator(**accelerator_text);
    if (!parsed) return std::unexpected(parsed.error());
    accelerator = *parsed;
  }
  std::shared_ptr<ImageResource> icon;
  // Read for Icon items only; with other kinds an `icon` field is not looked at.
  if (const json* value = field("icon"); value != nullptr && *kind == MenuKind::kIcon) {
    // The range is tested on the 64-bit value before it is narrowed to an id, so a large number
    // cannot wrap round to some other open resource.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected(options_error(command, "icon", *value, "u32"));
    }
    auto found =
        table_->get<ImageResource>(making.request.webview_label, value->get<Rid>(), "an image");
    if (!found) return std::unexpected(found.error());
    icon = *found;
  }
  std::optional<PredefinedItem> predefined;
  if (*kind == MenuKind::kPredefined) {
    auto item = text_field("item");
    if (!item) return std::unexpected(item.error());
    if (!*item) {
      return std::unexpected(invalid_args_text(command, "options", "missing field `item`"));
    }
    predefined = predefined_item_from_name(**item);
    if (!predefined) return std::unexpected("unknown predefined item `" + **item + "`");
  }

  // The budget counts the entry from here on, and its destructor takes it off again if something
  // below fails.
  auto entry = std::make_shared<MenuEntry>(*kind, *host_, budget);
  entry->owner = making.request.webview_label;
  entry->window_label = making.request.window_label;
  entry->predefined = predefined;
  entry->handler = making.handler;
  // The page's text wins, even an empty one; next comes the default of a predefined item, else an
  // empty label.
  const std::string label_text =
      text->value_or(predefined ? predefined_entry(*predefined).text : "");
  switch (*kind) {
    case MenuKind::kMenu:
      // Its GtkMenu comes when it is shown.
      break;
    case MenuKind::kSubmenu:
      entry->widget = GObjectPtr<GtkWidget>::sink(gtk_menu_item_new_with_label(label_text.c_str()));
      break;
    case MenuKind::kItem:
      entry->widget = GObjectPtr<GtkWidget>::sink(gtk_menu_item_new_with_label(label_text.c_str()));
      break;
    case MenuKind::kCheck:
      entry->widget =
          GObjectPtr<GtkWidget>::sink(gtk_check_menu_item_new_with_label(label_text.c_str()));
      // Set before the `activate` handler is connected below: GTK changes the check by activating
      // the item, and the page would hear of a click that did not happen.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget.get()),
                                     checked->value_or(false));
      break;
    case MenuKind::kIcon: {
      // Built by hand, as the item needs an image beside its text. The box holds both, and the
      // label takes the remaining width with its text to the left.
      entry->widget = GObjectPtr<GtkWidget>::sink(gtk_menu_item_new());
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      entry->image = gtk_image_new();
      entry->label = gtk_accel_label_new(label_text.c_str());
      gtk_label_set_xalign(GTK_LABEL(entry->label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(entry->label), entry->widget.get());
      gtk_box_pack_start(GTK_BOX(box), entry->image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), entry->label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(entry->widget.get()), box);
      if (icon) gtk_image_set_from_pixbuf(GTK_IMAGE(entry->image), icon_pixbuf(*icon).get());
      break;
    }
    case MenuKind::kPredefined:
      // A separator has neither label nor accelerator. Its row in kPredefined has an empty
      // accelerator, which would not parse in the other branch.
      if (*predefined == PredefinedItem::kSeparator) {
        entry->widget = GObjectPtr<GtkWidget>::sink(gtk_separator_menu_item_new());
      } else {
        entry->widget =
            GObjectPtr<GtkWidget>::sink(gtk_menu_item_new_with_label(label_text.c_str()));
        // The table's shortcut is used only when the page gave none.
        if (!accelerator)
          accelerator = parse_accelerator(predefined_entry(*predefined).accelerator).value();
      }
      break;
  }
  // Items made with a label hold it as their single child; the Icon branch has set its own. Menu
  // and Separator are left without one.
  if (entry->label == nullptr && *kind != MenuKind::kMenu && !entry->is_separator()) {
    entry->label = gtk_bin_get_child(GTK_BIN(entry->widget.get()));
  }
  // Keeps an underscore in the page's text as a character, so that "save_as" does not turn into a
  // mnemonic.
  if (entry->label != nullptr) gtk_label_set_use_underline(GTK_LABEL(entry->label), FALSE);
  if (accelerator && entry->label != nullptr && GTK_IS_ACCEL_LABEL(entry->label)) {
    // Displays the shortcut beside the text; it does not bind the keys.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(entry->label), accelerator->key,
                              accelerator->modifiers);
  }
  if (enabled && *enabled) {
    // A Menu has no widget yet, so its state is kept until give_menus makes one. Without the
    // option, entries stay enabled.
    if (*kind == MenuKind::kMenu) {
      entry->enabled = **enabled;
    } else {
      gtk_widget_set_sensitive(entry->widget.get(), **enabled);
    }
  }
  // Widgets start out hidden, and an item left hidden would be missing from its menu when that
  // opens.
  if (*kind != MenuKind::kMenu) gtk_widget_show_all(entry->widget.get());
  // Menus and submenus open instead of acting, so just the remaining kinds report activation.
  if (*kind != MenuKind::kMenu && *kind != MenuKind::kSubmenu) {
    // An item that cannot tell the page leaves it untold.
    connect_signal<void()>(entry->widget.get(), "activate",
                           [weak = std::weak_ptr<MenuEntry>(entry)] {
                             // The entry owns the widget and the widget owns this handler, so a
                             // shared pointer here would form a cycle. The lock also keeps the
                             // entry alive while `activated` runs.
                             if (auto self = weak.lock()) self->activated();
                           });
  }

  // `items` is ignored for kinds that cannot hold any.
  if (const json* items = field("items"); items != nullptr && entry->holds_items()) {
    auto list = items_of(making, "options", *items);
    if (!list) return std::unexpected(list.error());
    for (const auto& item : *list) {
      // Attached one at a time at the end. The new entry has no GtkMenu yet, so this only fills
      // `children`. If one is refused, the entry is destroyed and its destructor releases those
      // already attached.
      if (auto attached = attach(*entry, {item}, entry->children.size()); !attached) {
        return std::unexpected(attached.error());
      }
    }
  }

  auto rid = table_->add(making.request.webview_label, entry);
  if (!rid) return std::unexpected(rid.error());
  // Nested entries were recorded before this one, as their own calls of `make` ended earlier.
  making.created.push_back(*rid);
  // The default needs the resource id and so has to wait for the table: an entry stored as 7
  // without a given id is called "7".
  entry->id = id->value_or(std::to_string(*rid));
  return entry;
}

// An element is either the id of an existing entry or a description to make one from, and a list
// may mix the two. Nothing is attached here; a failure leaves ids made so far in `making.created`.
std::expected<std::vector<std::shared_ptr<MenuEntry>>, std::string> MenuService::items_of(
    Making& making, std::string_view key, const json& items) {
  if (!items.is_array()) {
    return std::unexpected(
        invalid_args_text(making.command, key, json_type_mismatch(items, "a sequence")));
  }
  std::vector<std::shared_ptr<MenuEntry>> list;
  for (const json& item : items) {
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= UINT32_MAX) {
      auto found =
          table_->get<MenuEntry>(making.request.webview_label, item.get<Rid>(), "a menu item");
      if (!found) return std::unexpected(found.error());
      list.push_back(*found);
    } else if (item.is_object()) {
      // Tested before the recursion, so a deep description is stopped on the way down and not when
      // it is attached. `new` starts at depth 0 and the deepest description made lies at 15, which
      // makes the 16 levels of kMenuDepthLimit.
      if (making.depth + 1 >= kMenuDepthLimit) return std::unexpected(depth_text());
      auto kind = item.find("kind");
      ++making.depth;
      // A description without `kind` passes null, which `make` refuses as not being a string.
      auto made = make(making, kind == item.end() ? json() : *kind, item);
      // Lowered before the result is looked at, so that the count is right on either path.
      --making.depth;
      if (!made) return std::unexpected(made.error());
      list.push_back(*made);
    } else {
      return std::unexpected(invalid_args_text(
          making.command, key, json_type_mismatch(item, "a resource id or an item")));
    }
  }
  return list;
}

// Makes the menu the bar of the named window and answers with the one it replaces. The checks come
// before the first change, so a failure leaves the window's bar alone.
std::expected<OrderedJson, std::string> MenuService::set_window_menu(Making& making,
                                                                     std::string_view window) {
  auto rid = arg_u32(making.command, "rid", making.request.body);
  if (!rid) return std::unexpected(rid.error());
  auto menu = table_->get<MenuEntry>(making.request.webview_label, *rid, "a menu");
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind != MenuKind::kMenu) {
    return std::unexpected("resource " + std::to_string(*rid) + " is not a Menu");
  }
  if (host_->window(window) == nullptr) return std::unexpected("window not found: " + str(window));
  std::shared_ptr<MenuEntry> previous;
  if (auto it = window_menus_.find(window); it != window_menus_.end()) previous = it->second;
  // Already the bar of this window: nothing is rebuilt, and the menu itself is reported as the
  // previous one.
  if (previous == *menu) return ref_of(making.request.webview_label, **menu);

  MenuEntry& entry = **menu;
  entry.bar = GObjectPtr<GtkWidget>::sink(gtk_menu_bar_new());
  // The submenus need their GtkMenus before the bar can open them. The Menu itself needs none, as
  // the bar takes its place.
  for (const auto& child : entry.children) child->give_menus();
  entry.move_items(entry.bar.get());
  gtk_widget_show_all(entry.bar.get());
  // The host gets the new bar first; the old one is then emptied and destroyed, so its items
  // survive as an ordinary menu.
  host_->set_menu_bar(window, entry.bar.get());
  if (previous) end_menu_bar(*previous);
  // This reference keeps the menu alive while it is the window's bar, even if the page closes its
  // id.
  window_menus_.insert_or_assign(str(window), *menu);
  // The previous menu may belong to another page or have been closed, in which case ref_of gives
  // it a null `rid`.
  return previous ? ref_of(making.request.webview_label, *previous) : OrderedJson(nullptr);
}

// The commands' functions, with the menu service's own state at hand.
struct MenuService::Rows {
  using Answer = std::expected<InvokeAnswer, std::string>;
  using MakingCommand = Answer (*)(MenuService&, Making&);
  using EntryCommand = Answer (*)(MenuService&, Making&, MenuEntry&, Rid);

  // A row: what a failed command made is not kept.
  template <MakingCommand run>
  static InvokeAnswer making(MenuService& self, const ServiceCall& call) {
    // The handler starts out null and the depth at 0. `created` lives as long as this one command.
    Making making{call.command, call.request, call.resolver, nullptr, {}};
    Answer answer = run(self, making);
    if (answer) return std::move(*answer);
    // Closing drops the table's reference on entries this command made; existing ones that the
    // page had passed by id stay open.
    for (Rid rid : making.created) (void)self.table_->close(call.request.webview_label, rid);
    return InvokeAnswer::error(answer.error());
  }

  // A command on the menu or item named by `rid`, which is looked up before anything else, so
  // that an id that is not open fails alike for each.
  template <EntryCommand run>
  static Answer on_entry(MenuService& self, Making& making) {
    auto rid = arg_u32(making.command, "rid", making.request.body);
    if (!rid) return std::unexpected(rid.error());
    auto found =
        self.table_->get<MenuEntry>(making.request.webview_label, *rid, "a menu or menu item");
    if (!found) return std::unexpected(found.error());
    // `found` holds a reference during the call, so the entry cannot vanish while the command
    // works on it.
    return run(self, making, **found, *rid);
  }

  // The functions of the table's rows.
  template <MakingCommand run>
  static void row(Service& service, const ServiceCall& call) {
    answers<making<run>>(service, call);
  }
  template <EntryCommand run>
  static void entry_row(Service& service, const ServiceCall& call) {
    // on_entry<run> has the form of a MakingCommand, so commands on an entry get the same clean-up
    // after a failure as those that start from nothing.
    answers<making<on_entry<run>>>(service, call);
  }

  // The answer of commands that change something and have nothing to tell: JSON null.
  static Answer done() { return InvokeAnswer::ok_json_text("null"); }
  static Answer ordered(const OrderedJson& value) {
    return InvokeAnswer::ok_json_text(dump_json(value));
  }
  static std::expected<void, std::string> need_menu(const MenuEntry& entry, Rid rid) {
    if (entry.holds_items()) return {};
    return std::unexpected("resource " + std::to_string(rid) + " is not a menu");
  }
  static std::expected<void, std::string> need_text(const MenuEntry& entry) {
    if (entry.label != nullptr) return {};
    // A Separator is named as such, since its kind name would be "Predefined"; a Menu gives "a
    // Menu has no text".
    return std::unexpected("a " +
                           str(entry.is_separator() ? "Separator" : menu_kind_name(entry.kind)) +
                           " has no text");
  }

  // The command names are known and refused with this text, whatever the arguments.
  static Answer not_supported(MenuService&, Making&) {
    return std::unexpected(std::string("not supported on this platform"));
  }

  // The handler of `new` and `create_default`: the page channel that hears the new items'
  // activations.
  static std::expected<void, std::string> take_handler(Making& making) {
    const InvokeBody& args = making.request.body;
    auto handler = arg_value(making.command, "handler", args);
    // A handler is optional: missing or null, the new items stay silent when activated.
    if (!handler || (*handler)->is_null()) return {};
    auto id = arg_channel(making.command, "handler", args);
    if (!id) return std::unexpected(id.error());
    making.handler = making.resolver.page_channel(*id);
    // An id of the right form may still lead to no channel; failing here spares the page a menu
    // that could not report to it.
    if (!making.handler)
      return std::unexpected("the page channel " + std::to_string(*id) + " cannot be reached");
    return {};
  }

  static Answer made(MenuService& self, const Making& making,
                     std::expected<std::shared_ptr<MenuEntry>, std::string> entry) {
    if (!entry) return std::unexpected(entry.error());
    OrderedJson result;
    result["rid"] = self.table_->id_of(making.request.webview_label, entry->get());
    result["id"] = (*entry)->id;
    return ordered(result);
  }

  static Answer create(MenuService& self, Making& making) {
    if (auto handler = take_handler(making); !handler) return std::unexpected(handler.error());
    const InvokeBody& args = making.request.body;
    auto kind = arg_value(making.command, "kind", args);
    if (!kind) return std::unexpected(kind.error());
    // `kind` must have been found first: std::get throws if the body holds something other than
    // JSON. Missing options are passed on as null.
    const json* options =
        std::get<json>(args).contains("options") ? &std::get<json>(args)["options"] : nullptr;
    return made(self, making, self.make(making, **kind, options != nullptr ? *options : json()));
  }

  static Answer create_default(MenuService& self, Making& making) {
    if (auto handler = take_handler(making); !handler) return std::unexpected(handler.error());
    auto item = [](const char* name) { return json{{"kind", "Predefined"}, {"item", name}}; };
    // In nlohmann's brace syntax a list whose elements are all pairs starting with a string
    // becomes an object, and other lists become arrays. That is why the pairs make one description
    // while the item(...) lists stay arrays.
    const json description = {
        {"items",
         {{{"kind", "Submenu"}, {"text", "File"}, {"items", {item("CloseWindow"), item("Quit")}}},
          {{"kind", "Submenu"},
           {"text", "Edit"},
           {"items",
            {item("Undo"), item("Redo"), item("Separator"), item("Cut"), item("Copy"),
             item("Paste"), item("Separator"), item("SelectAll")}}}}}};
    // Goes the same way as a description from the page, so ids, budget and handler work as they do
    // for `new`.
    return made(self, making, self.make(making, json("Menu"), description));
  }

  // Linux has no menu of the whole application: both put the menu into the window.
  static Answer set_as_app_menu(MenuService& self, Making& making) {
    auto previous = self.set_window_menu(making, making.request.window_label);
    if (!previous) return std::unexpected(previous.error());
    return ordered(*previous);
  }

  static Answer set_as_window_menu(MenuService& self, Making& making) {
    // Without a name the menu goes to the window of the calling page.
    std::string window = making.request.window_label;
    auto named = arg_optional_string(making.command, "window", making.request.body);
    if (!named) return std::unexpected(named.error());
    if (*named) window = **named;
    auto previous = self.set_window_menu(making, window);
    if (!previous) return std::unexpected(previous.error());
    return ordered(*previous);
  }

  // append, prepend and insert.
  template <bool at_end, bool at_position>
  static Answer add_items(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    const InvokeBody& args = making.request.body;
    // Append starts at the item count, prepend at 0. For insert the value is replaced by the
    // page's, and `attach` refuses one beyond the count.
    std::size_t position = at_end ? entry.children.size() : 0;
    if (at_position) {
      auto at = arg_u32(making.command, "position", args);
      if (!at) return std::unexpected(at.error());
      position = *at;
    }
    auto items_value = arg_value(making.command, "items", args);
    if (!items_value) return std::unexpected(items_value.error());
    auto items = self.items_of(making, "items", **items_value);
    if (!items) return std::unexpected(items.error());
    // The list is complete before the menu is touched, and `attach` takes all of it or none. If it
    // refuses, new items are closed by `making` and existing ones stay as they were.
    if (auto attached = attach(entry, *items, position); !attached)
      return std::unexpected(attached.error());
    return done();
  }

  static Answer remove(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    auto item_rid = arg_u32(making.command, "item", making.request.body);
    if (!item_rid) return std::unexpected(item_rid.error());
    auto item = self.table_->get<MenuEntry>(making.request.webview_label, *item_rid, "a menu item");
    if (!item) return std::unexpected(item.error());
    // Compares the entries themselves, among the direct items: one inside a submenu is not found
    // from the outer menu.
    auto at = std::find(entry.children.begin(), entry.children.end(), *item);
    if (at == entry.children.end()) {
      return std::unexpected("item " + std::to_string(*item_rid) + " is not in menu " +
                             std::to_string(rid));
    }
    // Takes the item out of the menu without closing its id, so the page can put it in elsewhere.
    detach(entry, static_cast<std::size_t>(at - entry.children.begin()));
    return done();
  }

  static Answer remove_at(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    auto at = arg_u32(making.command, "position", making.request.body);
    if (!at) return std::unexpected(at.error());
    // Stricter than insert, where a position equal to the count is valid: with 3 items, 0 to 2 can
    // be removed.
    if (*at >= entry.children.size()) {
      return std::unexpected("position " + std::to_string(*at) + " is out of range: the menu has " +
                             std::to_string(entry.children.size()) + " items");
    }
    // Held until the answer is built: if the page has closed the item's id, the menu was its last
    // holder, and the item is destroyed when this returns.
    auto item = detach(entry, *at);
    return ordered(self.ref_of(making.request.webview_label, *item));
  }

  static Answer items(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    OrderedJson list = OrderedJson::array();
    // Lists the direct items in menu order; those of a submenu are asked of the submenu.
    for (const auto& child : entry.children)
      list.push_back(self.ref_of(making.request.webview_label, *child));
    return ordered(list);
  }

  static Answer get(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    auto id = arg_name(making.command, "id", making.request.body);
    if (!id) return std::unexpected(id.error());
    const MenuEntry* item = find_by_id(entry, *id);
    // No match is an answer of null and not an error. The search covers the submenus too.
    if (item == nullptr) return InvokeAnswer::ok(nullptr);
    return ordered(self.ref_of(making.request.webview_label, *item));
  }

  static Answer text(MenuService&, Making&, MenuEntry& entry, Rid) {
    if (auto has = need_text(entry); !has) return std::unexpected(has.error());
    return InvokeAnswer::ok(std::string(gtk_label_get_text(GTK_LABEL(entry.label))));
  }

  static Answer set_text(MenuService&, Making& making, MenuEntry& entry, Rid) {
    auto text = arg_name(making.command, "text", making.request.body);
    // The argument is judged before the entry, so a malformed call on a Separator is told about
    // the argument first.
    if (!text) return std::unexpected(text.error());
    if (auto has = need_text(entry); !has) return std::unexpected(has.error());
    gtk_label_set_text(GTK_LABEL(entry.label), text->c_str());
    return done();
  }

  static Answer is_enabled(MenuService&, Making&, MenuEntry& entry, Rid) {
    // A Menu that was not yet shown as a pop-up has no widget and answers from the stored state.
    if (!entry.widget) return InvokeAnswer::ok(entry.enabled);
    // The item's own flag: an enabled item in a disabled menu still answers true.
    return InvokeAnswer::ok(gtk_widget_get_sensitive(entry.widget.get()) != FALSE);
  }

  static Answer set_enabled(MenuService&, Making& making, MenuEntry& entry, Rid) {
    auto enabled = arg_bool(making.command, "enabled", making.request.body);
    if (!enabled) return std::unexpected(enabled.error());
    // Stored whatever the kind, but it matters for a Menu, whose GtkMenu may be made later and
    // then takes the state over.
    entry.enabled = *enabled;
    if (entry.widget) gtk_widget_set_sensitive(entry.widget.get(), *enabled);
    return done();
  }

  // Must pass before the casts to GtkCheckMenuItem in the two commands below, which other kinds of
  // widget do not satisfy.
  static std::expected<void, std::string> need_check(const MenuEntry& entry, Rid rid) {
    if (entry.kind == MenuKind::kCheck) return {};
    return std::unexpected("item " + std::to_string(rid) + " is not a check item");
  }

  static Answer is_checked(MenuService&, Making&, MenuEntry& entry, Rid rid) {
    if (auto check = need_check(entry, rid); !check) return std::unexpected(check.error());
    return InvokeAnswer::ok(
        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry.widget.get())) != FALSE);
  }

  static Answer set_checked(MenuService&, Making& making, MenuEntry& entry, Rid rid) {
    if (auto check = need_check(entry, rid); !check) return std::unexpected(check.error());
    auto checked = arg_bool(making.command, "checked", making.request.body);
    if (!checked) return std::unexpected(checked.error());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget.get()), *checked);
    return done();
  }

  static Answer set_accelerator(MenuService&, Making& making, MenuEntry& entry, Rid) {
    auto text = arg_optional_string(making.command, "accelerator", making.request.body);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      if (auto too_long = name_text_too_long(making.command, "accelerator", **text))
        return std::unexpected(*too_long);
    }
    // Menu and Separator have no label at all; the type test guards the cast for the rest.
    if (entry.label == nullptr || !GTK_IS_ACCEL_LABEL(entry.label)) {
      return std::unexpected("a " +
                             str(entry.is_separator() ? "Separator" : menu_kind_name(entry.kind)) +
                             " has no accelerator");
    }
    // Stays as constructed when the page gives no text, and is then set in place of the old
    // shortcut.
    Accelerator accelerator;
    if (*text) {
      auto parsed = parse_accelerator(**text);
      if (!parsed) return std::unexpected(parsed.error());
      accelerator = *parsed;
    }
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(entry.label), accelerator.key, accelerator.modifiers);
    return done();
  }

  static Answer set_icon(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    auto icon = arg_optional_u32(making.command, "icon", making.request.body);
    if (!icon) return std::unexpected(icon.error());
    if (entry.kind != MenuKind::kIcon) {
      return std::unexpected("item " + std::to_string(rid) + " is not an icon item");
    }
    // Without an icon the image widget is emptied but kept, so that a later call can fill it
    // again.
    if (!*icon) {
      gtk_image_clear(GTK_IMAGE(entry.image));
      return done();
    }
    auto image = self.table_->get<ImageResource>(making.request.webview_label, **icon, "an image");
    if (!image) return std::unexpected(image.error());
    // The widget gets a scaled copy, so the page may close the image afterwards.
    gtk_image_set_from_pixbuf(GTK_IMAGE(entry.image), icon_pixbuf(**image).get());
    return done();
  }

  // Checks the menu, the window and the position, makes up a button press for GTK, and only then
  // builds and shows the pop-up.
  static Answer popup(MenuService& self, Making& making, MenuEntry& entry, Rid rid) {
    if (auto menu = need_menu(entry, rid); !menu) return std::unexpected(menu.error());
    // The items are in the bar then, and the menu's own GtkMenu would open without them.
    if (entry.bar) {
      return std::unexpected("menu " + std::to_string(rid) + " is the window's menu bar");
    }
    const InvokeBody& args = making.request.body;
    std::string window = making.request.window_label;
    auto named = arg_optional_string(making.command, "window", args);
    if (!named) return std::unexpected(named.error());
    if (*named) window = **named;
    WebKitWebView* view = self.host_->web_view(window);
    // A widget has no GdkWindow until it is realized, so a view that exists but is not on screen
    // yet is reported as not found as well.
    GdkWindow* surface = view != nullptr ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
    if (surface == nullptr) return std::unexpected("window not found: " + window);
    GdkRectangle at{0, 0, 1, 1};
    const json* position = nullptr;
    // The body may hold something other than JSON; get_if gives null then and the pointer's
    // position is used.
    if (const auto* body = std::get_if<json>(&args); body != nullptr && body->is_object()) {
      auto it = body->find("at");
      if (it != body->end() && !it->is_null()) position = &*it;
    }
    if (position != nullptr) {
      if (!position->is_object() || !position->contains("x") || !position->contains("y") ||
          !(*position)["x"].is_number() || !(*position)["y"].is_number()) {
        return std::unexpected(
            invalid_args_text(making.command, "at", "expected a position {x, y}"));
      }
      // Physical pixels from the page's top-left corner.
      const double scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view)));
      // GTK counts in logical units: an x of 300 on a display of scale 2 becomes 150.
      at.x = static_cast<int>((*position)["x"].get<double>() / scale);
      at.y = static_cast<int>((*position)["y"].get<double>() / scale);
    }
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
    if (pointer == nullptr) return std::unexpected(std::string("no pointer to show the menu with"));
    if (position == nullptr) {
      // Without `at` the menu opens where the pointer is, in the coordinates of the view's
      // GdkWindow.
      gdk_window_get_device_position(surface, pointer, &at.x, &at.y, nullptr);
    }
    // A call from the page has no input event of its own: the menu is shown as if the pointer
    // had been pressed over the page just now, so that it grabs the pointer and keyboard as
    // usual.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event takes a reference of its own, because gdk_event_free releases the window it holds.
    trigger->button.window = GDK_WINDOW(g_object_ref(surface));
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.x = at.x;
    trigger->button.y = at.y;
    gdk_event_set_device(trigger, pointer);
    // Must come before own_menu, which is null for a menu that has not been shown before.
    entry.give_menus();
    GtkMenu* menu = GTK_MENU(entry.own_menu());
    // Puts the menu's top-left corner on the top-left corner of the one-pixel rectangle at the
    // chosen point.
    gtk_menu_popup_at_rect(menu, surface, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    // Freed before the check below, so the failure return does not leak it.
    gdk_event_free(trigger);
    // The toolkit gives up on a pop-up whose pointer and keyboard grab fails (another program
    // holds them); the page hears of it.
    if (!gtk_widget_get_visible(GTK_WIDGET(menu))) {
      return std::unexpected(
          std::string("the menu could not be shown: the pointer or keyboard is held elsewhere"));
    }
    return done();
  }
};

// The names that pages call. The two flags of add_items are at_end and at_position, so append is
// <true, false> and insert <false, true>.
const Service::Command MenuService::kCommands[] = {
    {"new", Rows::row<Rows::create>},
    {"create_default", Rows::row<Rows::create_default>},
    {"set_as_app_menu", Rows::row<Rows::set_as_app_menu>},
    {"set_as_window_menu", Rows::row<Rows::set_as_window_menu>},
    {"set_as_help_menu_for_nsapp", Rows::row<Rows::not_supported>},
    {"set_as_windows_menu_for_nsapp", Rows::row<Rows::not_supported>},
    // The rest act on the menu or item named by `rid` (see Rows::on_entry).
    {"append", Rows::entry_row<Rows::add_items<true, false>>},
    {"prepend", Rows::entry_row<Rows::add_items<false, false>>},
    {"insert", Rows::entry_row<Rows::add_items<false, true>>},
    {"remove", Rows::entry_row<Rows::remove>},
    {"remove_at", Rows::entry_row<Rows::remove_at>},
    {"items", Rows::entry_row<Rows::items>},
    {"get", Rows::entry_row<Rows::get>},
    {"text", Rows::entry_row<Rows::text>},
    {"set_text", Rows::entry_row<Rows::set_text>},
    {"is_enabled", Rows::entry_row<Rows::is_enabled>},
    {"set_enabled", Rows::entry_row<Rows::set_enabled>},
    {"is_checked", Rows::entry_row<Rows::is_checked>},
    {"set_checked", Rows::entry_row<Rows::set_checked>},
    {"set_accelerator", Rows::entry_row<Rows::set_accelerator>},
    {"set_icon", Rows::entry_row<Rows::set_icon>},
    {"popup", Rows::entry_row<Rows::popup>},
};

MenuService::MenuService(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuHost> host)
    : Service(kCommands), table_(std::move(table)), host_(std::move(host)) {}

MenuService::~MenuService() = default;

void MenuService::page_gone(std::string_view webview_label) {
  // Entries still alive keep the old budget object and count down on that one; the next page under
  // this label starts again from 0.
  if (auto budget = budgets_.find(webview_label); budget != budgets_.end()) budgets_.erase(budget);
  for (auto it = window_menus_.begin(); it != window_menus_.end();) {
    // Goes by the page that made the menu and not by the window showing it, so a bar this page
    // placed in another window is removed too.
    if (it->second->owner != webview_label) {
      ++it;
      continue;
    }
    // The host lets go of the bar before end_menu_bar destroys it.
    host_->set_menu_bar(it->first, nullptr);
    end_menu_bar(*it->second);
    // Last, as this may drop the final reference on the menu that the two calls above still use.
    it = window_menus_.erase(it);
  }
}

// Null if the id is not open for that page. GtkMenus are made first, since a Menu has no widget
// before. The pointer is borrowed: the entry keeps the reference.
GtkWidget* MenuService::widget_of(std::string_view webview_label, Rid rid) const {
  auto entry = table_->get<MenuEntry>(webview_label, rid, "a menu or menu item");
  if (!entry) return nullptr;
  (*entry)->give_menus();
  return (*entry)->widget.get();
}

}  // namespace talvo::bridge::services
