// Menus and items as real GTK menus under a private X server: their operations, activation
// through the page channel, the window's menu bar and pop-ups.
#include "bridge/services/menu.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>

#include "bridge/channel.h"
#include "bridge/services/image.h"
#include "support/display.h"
#include "tests/bridge/services/service_fixture.h"
#include "tests/support/web_view.h"

namespace talvo::bridge::services {
namespace {

using nlohmann::json;

// Stands in for the program that owns the windows. It knows one real toplevel with a web view
// under the label "main"; other labels give nullptr or false, which the "window not found: other"
// rows of RefusedOperations rest on.
class TestHost final : public MenuHost {
 public:
  TestHost() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_window_set_default_size(window_, 400, 300);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }
  // GTK itself holds a reference to a toplevel, so the window would outlive this object if it were
  // not destroyed here. Destroying it takes the web view inside with it.
  ~TestHost() override { gtk_widget_destroy(GTK_WIDGET(window_)); }
  GtkWindow* window(std::string_view label) override { return label == "main" ? window_ : nullptr; }
  WebKitWebView* web_view(std::string_view label) override {
    return label == "main" ? view_ : nullptr;
  }
  // The bar is only recorded, neither packed into the window nor referenced, so the pointer is
  // good only while the service keeps the widget. A null bar is stored too, which is how a test
  // sees that the bar was taken away.
  bool set_menu_bar(std::string_view label, GtkWidget* bar) override {
    if (label != "main") return false;
    bar_ = bar;
    ++bar_changes;
    return true;
  }
  void quit() override { ++quits; }

  GtkWidget* bar_ = nullptr;
  int bar_changes = 0;
  int quits = 0;

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

// Runs what is ready on the main loop and returns without waiting, since FALSE forbids blocking.
// Something that arrives a moment later needs another call, as in the polling loop of
// PopupShowsTheMenuOverTheWindow.
void iterate() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Drives the service as a page does, with command names and JSON arguments, then compares the
// answers with the GTK widgets that `widget_of` returns. Each test gets a fresh table, host and
// service, so ids and counts do not carry over.
class MenuTest : public testing::ServiceTest {
 protected:
  // One call from the page `label` in the window "main"; the answer as {ok, value}.
  std::pair<bool, json> call(std::string_view command, json args, std::string label = "main") {
    return outcome(service_, command, InvokeBody(std::move(args)), std::move(label));
  }
  // Gives 0 after a failed "new", so the test goes on with an id that stands for no result instead
  // of throwing on a missing field. Loops that make many menus check for that 0.
  Rid make(json args) {
    auto [ok, value] = call("new", std::move(args));
    EXPECT_TRUE(ok) << value;
    return ok ? value["rid"].get<Rid>() : 0;
  }
  // `args` is copied into the call, not moved, because the failure message prints it afterwards.
  json ok(std::string_view command, json args) {
    auto [done, value] = call(command, args);
    EXPECT_TRUE(done) << command << " " << args << ": " << value;
    return value;
  }
  // A call that succeeds by mistake may answer with something other than a string. Dumping it
  // gives a readable mismatch, where `get<std::string>` would throw.
  std::string error(std::string_view command, json args) {
    auto [done, value] = call(command, args);
    EXPECT_FALSE(done) << command << " " << args << ": " << value;
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // The ids come in the order of the service's own list, while `shown` reads the order of the GTK
  // children. Checking both catches the two drifting apart.
  std::vector<std::string> ids(Rid menu) {
    std::vector<std::string> out;
    for (const auto& item : ok("items", {{"rid", menu}})) out.push_back(item["id"]);
    return out;
  }
  // The labels of the GTK menu's own children, as the user sees them.
  std::vector<std::string> shown(GtkWidget* shell) {
    std::vector<std::string> out;
    // The list belongs to the caller but the widgets in it do not, so only the list is freed at
    // the end.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* each = children; each != nullptr; each = each->next) {
      GtkWidget* item = GTK_WIDGET(each->data);
      // A separator is also a GtkMenuItem, so it has to be recognised before the general label
      // branch.
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out.push_back("---");
      } else {
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        // A label may be null, and building a std::string from a null pointer is undefined, hence
        // the placeholder.
        out.push_back(text != nullptr ? text : "?");
      }
    }
    g_list_free(children);
    return out;
  }

  // The service is built from the table and the host, so both must be declared before it. Members
  // are destroyed in reverse, so the service goes first, while this fixture still holds the other
  // two.
  std::shared_ptr<ResourceTable> table_ = std::make_shared<ResourceTable>();
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  MenuService service_{table_, host_};
};

TEST_F(MenuTest, ItemsAreAddedMovedAndRemovedInOrder) {
  const Rid menu = make({{"kind", "Menu"}, {"options", {{"id", "root"}}}});
  const Rid a = make({{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}}}});
  const Rid b = make({{"kind", "MenuItem"}, {"options", {{"id", "b"}, {"text", "B"}}}});
  const Rid c = make({{"kind", "Check"}, {"options", {{"id", "c"}, {"text", "C"}}}});
  // Append gives a, b and prepend then puts c in front: c, a, b. Both answer null, as they have
  // nothing to report.
  EXPECT_EQ(ok("append", {{"rid", menu}, {"items", {a, b}}}), nullptr);
  EXPECT_EQ(ok("prepend", {{"rid", menu}, {"items", {c}}}), nullptr);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"c", "a", "b"}));
  // Items may be described in place instead of named by id, and are then made during the call.
  // Inserting two at position 1 of c, a, b gives c, separator, d, a, b. The separator's `item`
  // stands beside `options` here, while RefusedOperations puts it inside.
  ok("insert", {{"rid", menu},
                {"position", 1},
                {"items",
                 {{{"kind", "Predefined"}, {"options", nullptr}, {"item", "Separator"}},
                  {{"kind", "MenuItem"}, {"id", "d"}, {"text", "D"}}}}});
  // The separator was described without an id, so only the number of entries is compared here; the
  // labels below check the order.
  EXPECT_EQ(ids(menu).size(), 5u);
  EXPECT_EQ(shown(service_.widget_of("main", menu)),
            (std::vector<std::string>{"C", "---", "D", "A", "B"}));

  // Removal by id leaves c, separator, d, b, so position 0 is then c and the rest is separator, d,
  // b. That is why index 2 below is b.
  EXPECT_EQ(ok("remove", {{"rid", menu}, {"item", a}}), nullptr);
  const json removed = ok("remove_at", {{"rid", menu}, {"position", 0}});
  EXPECT_EQ(removed, (json{{"rid", c}, {"id", "c"}, {"kind", "Check"}}));
  EXPECT_EQ(shown(service_.widget_of("main", menu)), (std::vector<std::string>{"---", "D", "B"}));
  const json items = ok("items", {{"rid", menu}});
  EXPECT_EQ(items[0]["kind"], "Predefined");
  EXPECT_EQ(items[2], (json{{"rid", b}, {"id", "b"}, {"kind", "MenuItem"}}));

  // A removed item can go elsewhere; one still in a menu cannot.
  const Rid sub = make(
      {{"kind", "Submenu"}, {"options", {{"id", "sub"}, {"text", "More"}, {"items", {a, c}}}}});
  EXPECT_EQ(ok("append", {{"rid", menu}, {"items", {sub}}}), nullptr);
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "c"}}),
            (json{{"rid", c}, {"id", "c"}, {"kind", "Check"}}))
      << "found inside the submenu";
  // An id that is nowhere in the tree is an ordinary null answer, not an error.
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "nothing"}}), nullptr);
  // The widget of a submenu is the item that opens it. Its entries are children of the GtkMenu
  // attached to that item, so that one has to be fetched first.
  EXPECT_EQ(shown(gtk_menu_item_get_submenu(GTK_MENU_ITEM(service_.widget_of("main", sub)))),
            (std::vector<std::string>{"A", "C"}));
}

TEST_F(MenuTest, ItemStateIsTheWidgetsState) {
  const Rid item =
      make({{"kind", "MenuItem"},
            {"options", {{"text", "Save"}, {"enabled", false}, {"accelerator", "CmdOrCtrl+S"}}}});
  const Rid check = make({{"kind", "Check"}, {"options", {{"text", "Sound"}, {"checked", true}}}});
  EXPECT_EQ(ok("text", {{"rid", item}}), "Save");
  EXPECT_EQ(ok("set_text", {{"rid", item}, {"text", "Save _as <b>"}}), nullptr);
  EXPECT_EQ(ok("text", {{"rid", item}}), "Save _as <b>") << "literal text, no mnemonic or markup";
  EXPECT_EQ(ok("is_enabled", {{"rid", item}}), false);
  EXPECT_FALSE(gtk_widget_get_sensitive(service_.widget_of("main", item)));
  ok("set_enabled", {{"rid", item}, {"enabled", true}});
  EXPECT_EQ(ok("is_enabled", {{"rid", item}}), true);

  // The text and the accelerator share one GtkAccelLabel, the item's child. The pointer is used
  // again after `set_accelerator`, so the service must update this label in place and not replace
  // it.
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(service_.widget_of("main", item)));
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
  // The key is the lower-case keysym even though the accelerator was written with a capital S;
  // CmdOrCtrl becomes Control.
  EXPECT_EQ(key, static_cast<guint>(GDK_KEY_s));
  EXPECT_EQ(modifiers, GDK_CONTROL_MASK);
  ok("set_accelerator", {{"rid", item}, {"accelerator", nullptr}});
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
  // A null accelerator clears the label's key, which GTK reports as 0.
  EXPECT_EQ(key, 0u);

  EXPECT_EQ(ok("is_checked", {{"rid", check}}), true);
  ok("set_checked", {{"rid", check}, {"checked", false}});
  EXPECT_EQ(ok("is_checked", {{"rid", check}}), false);
  EXPECT_TRUE(scripts_.empty()) << "changes made by the page are not activations";
  // Emits the same "activate" signal as a click, which makes a check item flip: it was just set to
  // false, so it must now read true.
  gtk_menu_item_activate(GTK_MENU_ITEM(service_.widget_of("main", check)));
  EXPECT_EQ(ok("is_checked", {{"rid", check}}), true) << "the user's click toggles it";

  // Four bytes for each pixel: 2 x 2 x 4 = 16. The image is added under "main" because the item
  // names it by its id in that page's table.
  auto image = table_->add("main", std::make_shared<ImageResource>(2, 2, Bytes(16, 200)));
  const Rid icon = make({{"kind", "Icon"}, {"options", {{"text", "Pic"}, {"icon", *image}}}});
  EXPECT_EQ(ok("text", {{"rid", icon}}), "Pic");
  // Null takes the icon away without closing the image, so the same id can be set again right
  // after.
  EXPECT_EQ(ok("set_icon", {{"rid", icon}, {"icon", nullptr}}), nullptr);
  EXPECT_EQ(ok("set_icon", {{"rid", icon}, {"icon", *image}}), nullptr);
}

TEST_F(MenuTest, ActivationSendsTheItemIdThroughItsHandler) {
  auto [done, made] =
      call("new",
           {{"kind", "Menu"},
            {"handler", "__CHANNEL__:41"},
            {"options", {{"items", {{{"kind", "MenuItem"}, {"id", "play"}, {"text", "Play"}}}}}}});
  ASSERT_TRUE(done) << made;
  const json items = ok("items", {{"rid", made["rid"]}});
  const Rid play = items[0]["rid"];
  // Made by a separate call without a handler. The one given with the menu above covers only the
  // items described in that call.
  const Rid silent = make({{"kind", "MenuItem"}, {"options", {{"id", "silent"}}}});
  gtk_menu_item_activate(GTK_MENU_ITEM(service_.widget_of("main", play)));
  gtk_menu_item_activate(GTK_MENU_ITEM(service_.widget_of("main", silent)));
  ASSERT_EQ(scripts_.size(), 1u) << "only the item with a handler tells the page";
  // 41 is the number from the handler string `__CHANNEL__:41`, and index 0 marks the first message
  // on that channel. `find` leaves the rest of the script open, so only this part of its form is
  // fixed.
  EXPECT_NE(scripts_[0].second.find("runCallback(41, {message: \"play\", index: 0}"),
            std::string::npos)
      << scripts_[0].second;
}

TEST_F(MenuTest, PredefinedItemsDoTheirAction) {
  auto [done, made] = call("create_default", json::object());
  ASSERT_TRUE(done) << made;
  const Rid menu = made["rid"];
  const json top = ok("items", {{"rid", menu}});
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(ok("text", {{"rid", top[0]["rid"]}}), "File");
  EXPECT_EQ(ok("text", {{"rid", top[1]["rid"]}}), "Edit");
  EXPECT_EQ(ok("items", {{"rid", top[1]["rid"]}}).size(), 8u);
  // Quit is the second entry of the File submenu, hence index 1.
  const json quit = ok("items", {{"rid", top[0]["rid"]}})[1];
  EXPECT_EQ(ok("text", {{"rid", quit["rid"]}}), "Quit");
  gtk_menu_item_activate(GTK_MENU_ITEM(service_.widget_of("main", quit["rid"])));
  // No main loop runs between the activation and this check, so the item must call the host's
  // `quit` directly within the signal.
  EXPECT_EQ(host_->quits, 1);
}

// Each row is a call that must fail with exactly this text. The rows run in order on the same
// objects, so a refused call must also leave the menus as they were: later rows still count on
// `menu` holding one item and `other` holding none.
TEST_F(MenuTest, RefusedOperations) {
  const Rid menu = make({{"kind", "Menu"}});
  const Rid other = make({{"kind", "Menu"}});
  const Rid sub = make({{"kind", "Submenu"}, {"options", {{"id", "s"}}}});
  const Rid inner = make({{"kind", "Submenu"}, {"options", {{"id", "i"}}}});
  const Rid item = make({{"kind", "MenuItem"}, {"options", {{"id", "x"}}}});
  const Rid separator = make({{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
  // The starting state: `menu` holds `item`, `sub` holds `inner`, and `other` is empty. The rows
  // on double membership, cycles and ranges all build on it.
  ok("append", {{"rid", menu}, {"items", {item}}});
  ok("append", {{"rid", sub}, {"items", {inner}}});
  auto image = *table_->add("main", std::make_shared<ImageResource>(1, 1, Bytes(4)));
  const std::string m = std::to_string(menu);
  struct Row {
    const char* command;
    json args;
    std::string error;
  };
  // The row with `sub` twice repeats an item within one call, although `sub` is free when the call
  // starts. The row that hangs `sub` below `inner` would close a cycle, as `inner` is already in
  // `sub`. With one item in the menu, insert is refused at position 2, while remove_at is refused
  // at 1 because 0 is its only valid index.
  const Row rows[] = {
      {"append", {{"rid", other}, {"items", {item}}}, "item x is already in a menu"},
      {"append", {{"rid", other}, {"items", {sub, sub}}}, "item s is already in a menu"},
      {"append", {{"rid", menu}, {"items", {other}}}, "a Menu cannot be an item of another menu"},
      {"append", {{"rid", sub}, {"items", {sub}}}, "a menu cannot hold itself"},
      {"append", {{"rid", inner}, {"items", {sub}}}, "a menu cannot hold itself"},
      {"append",
       {{"rid", item}, {"items", json::array()}},
       "resource " + std::to_string(item) + " is not a menu"},
      {"append",
       {{"rid", menu}, {"items", {image}}},
       "resource " + std::to_string(image) + " is not a menu item"},
      {"append",
       {{"rid", menu}, {"items", {"x"}}},
       "invalid args `items` for command `append`: invalid type: string \"x\", expected a resource "
       "id or an item"},
      {"insert",
       {{"rid", menu}, {"items", json::array()}, {"position", 2}},
       "position 2 is out of range: the menu has 1 items"},
      {"remove_at",
       {{"rid", menu}, {"position", 1}},
       "position 1 is out of range: the menu has 1 items"},
      {"remove",
       {{"rid", other}, {"item", item}},
       "item " + std::to_string(item) + " is not in menu " + std::to_string(other)},
      {"text", {{"rid", menu}}, "a Menu has no text"},
      {"set_text", {{"rid", separator}, {"text", "x"}}, "a Separator has no text"},
      {"is_checked", {{"rid", item}}, "item " + std::to_string(item) + " is not a check item"},
      {"set_icon",
       {{"rid", item}, {"icon", image}},
       "item " + std::to_string(item) + " is not an icon item"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", "Ctrl+Hyper+K"}},
       "invalid accelerator `Ctrl+Hyper+K`"},
      {"set_accelerator", {{"rid", menu}, {"accelerator", "Ctrl+K"}}, "a Menu has no accelerator"},
      {"new", {{"kind", "Tray"}}, "unknown menu kind `Tray`"},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       "unknown predefined item `Services`"},
      {"new",
       {{"kind", "Predefined"}},
       "invalid args `options` for command `new`: missing field `item`"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", 3}}}},
       "invalid args `options` for command `new`: field `text`: invalid value: integer `3`, "
       "expected a string"},
      {"new",
       {{"kind", "Menu"}, {"handler", "nope"}},
       "invalid args `handler` for command `new`: invalid channel string"},
      {"new",
       {{"kind", "Menu"}, {"options", {{"items", {{{"kind", "MenuItem"}}, {{"kind", "Menu"}}}}}}},
       "a Menu cannot be an item of another menu"},
      {"set_as_window_menu", {{"rid", sub}}, "resource " + std::to_string(sub) + " is not a Menu"},
      {"set_as_window_menu", {{"rid", menu}, {"window", "other"}}, "window not found: other"},
      {"popup", {{"rid", item}}, "resource " + std::to_string(item) + " is not a menu"},
      {"popup", {{"rid", menu}, {"window", "other"}}, "window not found: other"},
      {"set_as_help_menu_for_nsapp", {{"rid", menu}}, "not supported on this platform"},
      // What an item keeps is at most 4 KiB of text each.
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"id", std::string(4097, 'i')}}}},
       "invalid args `id` for command `new`: a text of 4097 bytes is longer than the limit of "
       "4096 bytes"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", std::string(20 << 20, 't')}}}},
       "invalid args `text` for command `new`: a text of 20971520 bytes is longer than the limit "
       "of 4096 bytes"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", std::string(4097, 'a')}}}},
       "invalid args `accelerator` for command `new`: a text of 4097 bytes is longer than the "
       "limit of 4096 bytes"},
      {"set_text",
       {{"rid", item}, {"text", std::string(4097, 't')}},
       "invalid args `text` for command `set_text`: a text of 4097 bytes is longer than the limit "
       "of 4096 bytes"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", std::string(4097, 'a')}},
       "invalid args `accelerator` for command `set_accelerator`: a text of 4097 bytes is longer "
       "than the limit of 4096 bytes"},
      {"get",
       {{"rid", menu}, {"id", std::string(4097, 'i')}},
       "invalid args `id` for command `get`: a text of 4097 bytes is longer than the limit of "
       "4096 bytes"},
      {"set_as_windows_menu_for_nsapp", {{"rid", menu}}, "not supported on this platform"},
  };
  // Some calls fail only after part of their work could be done, such as a new Menu whose first
  // item is fine and whose second is itself a Menu. The count must come back to this number, so
  // whatever was made on the way has to be dropped.
  const std::size_t before = table_->count("main");
  for (const auto& row : rows) {
    EXPECT_EQ(error(row.command, row.args), row.error) << row.command << " " << row.args;
  }
  // Ids are looked up per page. A menu of "main" asked for by "other" gives the same answer as an
  // id that does not exist, so the reply does not reveal that it is in use elsewhere.
  EXPECT_EQ(call("items", {{"rid", menu}}, "other"),
            std::pair(false, json("resource not found: " + m)))
      << "another page's menu";
  EXPECT_EQ(table_->count("main"), before) << "a failed call keeps nothing it made";
}

// However they are built, in one call or item by item, menus nest 16 levels deep at most.
TEST_F(MenuTest, NestingIsLimited) {
  json description = {{"kind", "MenuItem"}, {"id", "leaf"}};
  // Wraps the leaf from the inside out, giving 1000 submenus in a single description. The call
  // must be refused as a whole and leave no resource behind.
  for (int i = 0; i < 1000; ++i) description = {{"kind", "Submenu"}, {"items", {description}}};
  const std::size_t before = table_->count("main");
  EXPECT_EQ(error("new", {{"kind", "Menu"}, {"options", {{"items", {description}}}}}),
            "menus nest at most 16 levels deep");
  EXPECT_EQ(table_->count("main"), before);

  const Rid root = make({{"kind", "Menu"}});
  Rid last = root;
  // The root is level 1 and the loop hangs 15 submenus below it, one inside the other, so `last`
  // is the 16th menu. Every one of these appends must still succeed.
  for (int level = 1; level < 16; ++level) {
    const Rid sub = make({{"kind", "Submenu"}});
    ASSERT_EQ(ok("append", {{"rid", last}, {"items", {sub}}}), nullptr) << level;
    last = sub;
  }
  const Rid leaf = make({{"kind", "MenuItem"}});
  // A plain item counts as a level too: below the 16th menu it would be the 17th.
  EXPECT_EQ(error("append", {{"rid", last}, {"items", {leaf}}}),
            "menus nest at most 16 levels deep");
  // Nor can a deep tree be hung below another menu.
  const Rid top = make({{"kind", "Menu"}});
  const Rid holder = make({{"kind", "Submenu"}});
  ok("append", {{"rid", top}, {"items", {holder}}});
  const json first = ok("items", {{"rid", root}})[0];
  // An item can be in one menu only, so the chain has to leave `root` before it can be offered to
  // `holder`; otherwise the refusal could be about membership and not depth.
  ok("remove", {{"rid", root}, {"item", first["rid"]}});
  // `top` and `holder` are two levels and the chain brings 15 more, 17 in all. The check therefore
  // has to count the levels above the target as well as the depth of what is added.
  EXPECT_EQ(error("append", {{"rid", holder}, {"items", {first["rid"]}}}),
            "menus nest at most 16 levels deep");
}

TEST_F(MenuTest, ClosedIdsLeaveTheMenusIntact) {
  const Rid menu = make({{"kind", "Menu"}});
  const Rid item = make({{"kind", "MenuItem"}, {"options", {{"id", "kept"}, {"text", "Kept"}}}});
  ok("append", {{"rid", menu}, {"items", {item}}});
  GtkWidget* shell = service_.widget_of("main", menu);
  // `widget_of` hands out a plain pointer, so the test takes its own reference to keep the menu
  // valid until it has read the children.
  g_object_ref(shell);
  ASSERT_TRUE(table_->close("main", item).has_value());
  // The entry stays in the menu with its id and kind. Only its `rid` turns null, since there is no
  // longer a resource the page could name.
  EXPECT_EQ(ok("items", {{"rid", menu}}),
            (json{{{"rid", nullptr}, {"id", "kept"}, {"kind", "MenuItem"}}}));
  EXPECT_EQ(shown(shell), (std::vector<std::string>{"Kept"}));
  g_object_unref(shell);

  const Rid other = make({{"kind", "Menu"}});
  const Rid survivor = make({{"kind", "MenuItem"}, {"options", {{"id", "s"}}}});
  ok("append", {{"rid", other}, {"items", {survivor}}});
  // Closing a menu that holds an item whose own id is still open must release that item, not
  // destroy it. If the item kept its old parent, the next append would be refused as "already in a
  // menu".
  ASSERT_TRUE(table_->close("main", other).has_value());
  EXPECT_EQ(ok("append", {{"rid", menu}, {"items", {survivor}}}), nullptr)
      << "an item whose menu is gone may join another";
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"kept", "s"}));
}

TEST_F(MenuTest, TheWindowMenuIsABarOfTheItems) {
  const Rid first =
      make({{"kind", "Menu"},
            {"options", {{"id", "first"}, {"items", {{{"kind", "Submenu"}, {"text", "Game"}}}}}}});
  const Rid second = make(
      {{"kind", "Menu"},
       {"options", {{"id", "second"}, {"items", {{{"kind", "MenuItem"}, {"text", "Help"}}}}}}});
  // Null means that there was no window menu before. The later `set_as_app_menu` call answers with
  // the menu it replaces instead.
  EXPECT_EQ(ok("set_as_window_menu", {{"rid", first}}), nullptr);
  ASSERT_NE(host_->bar_, nullptr);
  EXPECT_TRUE(GTK_IS_MENU_BAR(host_->bar_));
  EXPECT_EQ(shown(host_->bar_), (std::vector<std::string>{"Game"}));
  // While a menu is the window's bar its items sit in the bar, and a GTK widget has only one
  // parent, so it cannot be popped up as well.
  EXPECT_EQ(error("popup", {{"rid", first}}),
            "menu " + std::to_string(first) + " is the window's menu bar");
  const Rid added = make({{"kind", "MenuItem"}, {"options", {{"text", "Later"}}}});
  // A change to a menu that is already the bar must reach the bar at once, without setting it
  // again.
  ok("append", {{"rid", first}, {"items", {added}}});
  EXPECT_EQ(shown(host_->bar_), (std::vector<std::string>{"Game", "Later"}));

  EXPECT_EQ(ok("set_as_app_menu", {{"rid", second}}),
            (json{{"rid", first}, {"id", "first"}, {"kind", "Menu"}}));
  EXPECT_EQ(shown(host_->bar_), (std::vector<std::string>{"Help"}));
  // Items added while the menu was a bar must come back with it, so "Later" is expected here too.
  EXPECT_EQ(shown(service_.widget_of("main", first)), (std::vector<std::string>{"Game", "Later"}))
      << "the replaced menu is a menu again";

  service_.page_gone("main");
  EXPECT_EQ(host_->bar_, nullptr) << "the page's bar goes with the page";
}

TEST_F(MenuTest, PopupShowsTheMenuOverTheWindow) {
  // A menu can grab the pointer only over a window the server shows.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(host_->web_view("main")));
  // Polls for up to 500 rounds of 10 ms, about five seconds. The GdkWindow is fetched again each
  // time because a widget has none until it is realized.
  for (int i = 0; i < 500 && (surface == nullptr || !gdk_window_is_viewable(surface)); ++i) {
    iterate();
    g_usleep(10'000);
    surface = gtk_widget_get_window(GTK_WIDGET(host_->web_view("main")));
  }
  ASSERT_TRUE(surface != nullptr && gdk_window_is_viewable(surface));
  iterate();
  const Rid menu =
      make({{"kind", "Menu"}, {"options", {{"items", {{{"kind", "MenuItem"}, {"text", "One"}}}}}}});
  GtkWidget* shell = service_.widget_of("main", menu);
  // The answer comes once the toolkit has shown the menu.
  EXPECT_EQ(ok("popup", {{"rid", menu}, {"at", {{"x", 10}, {"y", 20}}}}), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(shell));
  // Hides the menu and lets GTK finish, so that the visibility check after the second popup proves
  // that call and not the first.
  gtk_menu_popdown(GTK_MENU(shell));
  iterate();
  EXPECT_EQ(ok("popup", {{"rid", menu}}), nullptr) << "at the pointer";
  EXPECT_TRUE(gtk_widget_get_visible(shell));
  gtk_menu_popdown(GTK_MENU(shell));
  // Here `x` is a string and `y` is missing, which must give an error and not fall back to the
  // pointer position.
  EXPECT_EQ(error("popup", {{"rid", menu}, {"at", {{"x", "10"}}}}),
            "invalid args `at` for command `popup`: expected a position {x, y}");
}

// A page holds at most 1000 menus and items, counted while they exist: an item whose id is
// closed still counts while a menu holds it. The next page of the view starts with none, even
// while the old page's menus are still being freed.
TEST_F(MenuTest, APageHoldsAtMost1000MenusAndItems) {
  const std::string full =
      "too many menus and menu items in this page (at most 1000): close some first";
  const Rid menu = make({{"kind", "Menu"}});
  std::vector<Rid> items;
  // Starts at 1 because `menu` already counts, so the loop makes 999 more and the page is exactly
  // full. Odd numbers make submenus and even ones plain items, so both kinds are shown to count.
  for (std::size_t i = 1; i < MenuService::kMenuLimit; ++i) {
    items.push_back(make({{"kind", i % 2 == 0 ? "MenuItem" : "Submenu"}}));
  }
  ok("append", {{"rid", menu}, {"items", {items[0], items[1]}}});
  const std::size_t held = table_->count("main");
  struct Row {
    const char* command;
    json args;
  };
  // Each row needs at least one new menu or item: directly, through the default menu, or through
  // an item described inside an append.
  const Row rows[] = {
      {"new", {{"kind", "Menu"}}},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}},
      {"create_default", json::object()},
      {"append", {{"rid", menu}, {"items", {{{"kind", "MenuItem"}}}}}},
  };
  for (const auto& row : rows) EXPECT_EQ(error(row.command, row.args), full) << row.command;
  EXPECT_EQ(table_->count("main"), held) << "a refused call keeps nothing it made";
  EXPECT_TRUE(call("new", {{"kind", "Menu"}}, "other").first) << "each page has its own";

  // Closing the id of an item that a menu holds gives no room; closing a free one does.
  ASSERT_TRUE(table_->close("main", items[0]).has_value());
  EXPECT_EQ(error("new", {{"kind", "MenuItem"}}), full);
  // `items[2]` was never put in a menu, so closing its id frees it and leaves 999. One new item
  // fits and the next is refused.
  ASSERT_TRUE(table_->close("main", items[2]).has_value());
  make({{"kind", "MenuItem"}});
  EXPECT_EQ(error("new", {{"kind", "MenuItem"}}), full);
  // Closing the menu frees the item whose id was closed before.
  ASSERT_TRUE(table_->close("main", menu).has_value());
  // Closing the menu frees two places, its own and that of `items[0]`, while `items[1]` lives on
  // under its open id. A menu with one item fills both. The 2 compared here is the number of
  // fields in the answer, not of menus.
  EXPECT_EQ(
      ok("new", {{"kind", "Menu"}, {"options", {{"items", {{{"kind", "MenuItem"}}}}}}}).size(), 2u);
  EXPECT_EQ(error("new", {{"kind", "MenuItem"}}), full);

  // A new page: none of the old page's ids answer, and the whole budget is there at once.
  service_.page_gone("main");
  table_->clear("main");
  EXPECT_EQ(error("text", {{"rid", items.back()}}),
            "resource not found: " + std::to_string(items.back()));
  // The old page's menus may still be waiting to be freed, yet a full 1000 must fit at once. The
  // count therefore has to belong to the page's lifetime and not to its label.
  for (std::size_t i = 0; i < MenuService::kMenuLimit; ++i) ASSERT_NE(make({{"kind", "Menu"}}), 0u);
  EXPECT_EQ(error("new", {{"kind", "Menu"}}), full);
  while (table_->releasing()) g_main_context_iteration(nullptr, TRUE);
  // The loop above runs until the table has released everything. If those late releases lowered
  // the new page's count, this call would succeed.
  EXPECT_EQ(error("new", {{"kind", "Menu"}}), full) << "the old page's menus counted for it alone";
}

// A Menu gets its GTK menu when it is shown; items added before and after are in it, submenus
// below it open.
TEST_F(MenuTest, AMenuShownLaterHoldsItsItems) {
  const Rid menu = make({{"kind", "Menu"},
                         {"options",
                          {{"enabled", false},
                           {"items",
                            {{{"kind", "MenuItem"}, {"text", "A"}},
                             {{"kind", "Submenu"},
                              {"text", "More"},
                              {"items", {{{"kind", "MenuItem"}, {"text", "Deep"}}}}}}}}}});
  // Nothing has asked for the menu's widget yet, so the service has to remember the state itself
  // and apply it when the GTK menu is made. The sensitivity check below proves that it is carried
  // over.
  EXPECT_EQ(ok("is_enabled", {{"rid", menu}}), false);
  ok("set_enabled", {{"rid", menu}, {"enabled", true}});
  const Rid later = make({{"kind", "Check"}, {"options", {{"text", "B"}}}});
  ok("append", {{"rid", menu}, {"items", {later}}});
  // The first request for the widget builds the GTK menu, with the described items and the one
  // appended since, in list order.
  GtkWidget* shell = service_.widget_of("main", menu);
  ASSERT_TRUE(GTK_IS_MENU(shell));
  EXPECT_TRUE(gtk_widget_get_sensitive(shell));
  EXPECT_EQ(shown(shell), (std::vector<std::string>{"A", "More", "B"}));
  const json top = ok("items", {{"rid", menu}});
  GtkWidget* more =
      gtk_menu_item_get_submenu(GTK_MENU_ITEM(service_.widget_of("main", top[1]["rid"])));
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(shown(more), (std::vector<std::string>{"Deep"}));
  const Rid sub = make({{"kind", "Submenu"}, {"options", {{"text", "Late"}}}});
  // Now the GTK menu exists, so the insert has to reach it directly. The new submenu, although
  // empty, must get its own GTK menu to open.
  ok("insert", {{"rid", menu}, {"position", 0}, {"items", {sub}}});
  EXPECT_NE(gtk_menu_item_get_submenu(GTK_MENU_ITEM(service_.widget_of("main", sub))), nullptr);
  EXPECT_EQ(shown(shell), (std::vector<std::string>{"Late", "A", "More", "B"}));
}

// Covers both spellings, `Ctrl+S` and GTK's `<Control><Shift>z`. Names ignore case, and a letter
// stays lower-case even with Shift, which is kept as a modifier: `CmdOrCtrl+Shift+Q` is q with
// Control and Shift. In `Ctrl++` the last plus is the key, whereas `Ctrl+` has no key and is
// refused, as are unknown modifiers, unknown keys and a non-ASCII character.
TEST(ParseAccelerator, Forms) {
  struct Row {
    const char* text;
    std::optional<Accelerator> expected;
  };
  const Row rows[] = {
      {"Ctrl+S", Accelerator{GDK_KEY_s, GDK_CONTROL_MASK}},
      {"CmdOrCtrl+Shift+Q",
       Accelerator{GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}},
      {"commandorcontrol+q", Accelerator{GDK_KEY_q, GDK_CONTROL_MASK}},
      {"Alt+F4", Accelerator{GDK_KEY_F4, GDK_MOD1_MASK}},
      {"Super+Enter", Accelerator{GDK_KEY_Return, GDK_SUPER_MASK}},
      {"Ctrl++", Accelerator{GDK_KEY_plus, GDK_CONTROL_MASK}},
      {"Shift+PageDown", Accelerator{GDK_KEY_Page_Down, GDK_SHIFT_MASK}},
      {"F11", Accelerator{GDK_KEY_F11, GdkModifierType(0)}},
      {"<Control><Shift>z",
       Accelerator{GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+NoSuchKey", std::nullopt},
      {"<Bogus>", std::nullopt},
      {"Ctrl+\xC3\xA9", std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = parse_accelerator(row.text);
    if (row.expected) {
      ASSERT_TRUE(parsed.has_value()) << row.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *row.expected) << row.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << row.text;
      // The error quotes the input unchanged, the empty string included, so a page can see which
      // accelerator was refused.
      EXPECT_EQ(parsed.error(), std::string("invalid accelerator `") + row.text + "`");
    }
  }
}

}  // namespace
}  // namespace talvo::bridge::services

// The fixture creates GTK widgets as soon as a test is constructed, so a display has to be there
// before any test starts. That is why the tests run through this helper and not through the usual
// GoogleTest main.
int main(int argc, char** argv) {
  return talvo::test_support::run_display_tests(argc, argv, "talvo-menu-test");
}
