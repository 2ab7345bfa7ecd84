// Signal connections: a handler and what it captures live exactly as long as the connection, a
// scope drops its connections first when it ends first, and nothing a handler throws escapes.
#include "platform/signals.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/gobject_ptr.h"

namespace talvo {
namespace {

// A GCancellable's "cancelled" is a plain signal that can be raised again after a reset.
void raise(GCancellable* cancellable) {
  g_cancellable_reset(cancellable);
  g_cancellable_cancel(cancellable);
}

TEST(ConnectSignal, TheHandlerLivesAsLongAsItsObject) {
  auto calls = std::make_shared<int>(0);
  {
    auto object = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    connect_signal<void()>(object.get(), "cancelled", [calls] { ++*calls; });
    raise(object.get());
    raise(object.get());
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(calls.use_count(), 2);
  }
  EXPECT_EQ(calls.use_count(), 1) << "the handler went with its object";
}

TEST(ConnectSignal, AThrowingHandlerStopsAtTheToolkit) {
  auto object = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  int after = 0;
  connect_signal<void()>(object.get(), "cancelled", [] { throw std::runtime_error("lost"); });
  connect_signal<void()>(object.get(), "cancelled", [&after] { ++after; });
  raise(object.get());
  raise(object.get());
  EXPECT_EQ(after, 2) << "the emission went on to the next handler";
}

TEST(SignalScope, EndingFirstDropsItsHandlers) {
  auto object = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  auto calls = std::make_shared<int>(0);
  {
    SignalScope scope;
    scope.connect<void()>(object.get(), "cancelled", [calls] { ++*calls; });
    scope.connect<void()>(object.get(), "cancelled", [calls] { ++*calls; });
    raise(object.get());
    EXPECT_EQ(*calls, 2);
  }
  EXPECT_EQ(calls.use_count(), 1) << "the scope's handlers went with it";
  raise(object.get());
  EXPECT_EQ(*calls, 2) << "no handler of the ended scope ran";
}

TEST(SignalScope, AnObjectGoneFirstLeavesNothingToDrop) {
  auto calls = std::make_shared<int>(0);
  SignalScope scope;
  {
    auto first = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    scope.connect<void()>(first.get(), "cancelled", [calls] { ++*calls; });
  }
  EXPECT_EQ(calls.use_count(), 1) << "the handler went with its object";
  // Another object may take the freed one's place; the scope must not touch its handlers.
  auto second = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  auto others = std::make_shared<int>(0);
  connect_signal<void()>(second.get(), "cancelled", [others] { ++*others; });
  {
    SignalScope inner;
    inner.connect<void()>(second.get(), "cancelled", [calls] { ++*calls; });
  }
  raise(second.get());
  EXPECT_EQ(*others, 1);
  EXPECT_EQ(*calls, 0);
}

TEST(GObjectPtr, SinkTakesTheFloatingReference) {
  // A GInitiallyUnowned starts floating, as a new widget does.
  GObject* raw = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  ASSERT_TRUE(g_object_is_floating(raw));
  bool gone = false;
  g_object_weak_ref(
      raw, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &gone);
  {
    auto held = GObjectPtr<GObject>::sink(raw);
    EXPECT_FALSE(g_object_is_floating(raw));
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone) << "the holder's reference was the only one";
}

TEST(GStrvPtr, FreesTheListAndItsStrings) {
  GStrvPtr list(g_strsplit("a,b,c", ",", -1));
  ASSERT_TRUE(list);
  EXPECT_EQ(g_strv_length(list.get()), 3u);
  EXPECT_STREQ(list.get()[2], "c");
}

}  // namespace
}  // namespace talvo
