// Connecting C++ handlers to GObject signals, so that no handler outlives what it works on and no
// exception crosses into the toolkit.
#pragma once

#include <glib-object.h>

#include <deque>
#include <exception>
#include <type_traits>
#include <utility>

namespace talvo {

namespace signal_detail {

template <typename Signature>
struct Thunk;

template <typename R, typename... Args>
struct Thunk<R(Args...)> {
  // What a connection keeps: the handler, and what the signal answers when the handler throws.
  template <typename Handler>
  struct Box {
    Handler handler;
    std::conditional_t<std::is_void_v<R>, bool, R> fallback;
  };

  template <typename Handler>
  static R call(gpointer, Args... args, gpointer data) noexcept {
    auto& box = *static_cast<Box<Handler>*>(data);
    try {
      return box.handler(args...);
    } catch (const std::exception&) {
      // The handler had nobody to tell; the toolkit gets the fallback.
      if constexpr (!std::is_void_v<R>) return box.fallback;
    }
  }

  template <typename Handler>
  static void destroy(gpointer data, GClosure*) noexcept {
    delete static_cast<Box<Handler>*>(data);
  }
};

template <typename Signature>
struct Result;
template <typename R, typename... Args>
struct Result<R(Args...)> {
  using type = std::conditional_t<std::is_void_v<R>, bool, R>;
};

}  // namespace signal_detail

// Connects `handler` to `signal` of `instance`. `Signature` is the signal's without the instance
// and the data pointer, as `gboolean(GdkEvent*)` for "delete-event". The handler (with whatever it
// captures) is kept until the connection is dropped, by a disconnect or with the object. An
// exception that leaves the handler stops there, and the signal answers `fallback`. `flags` as
// for g_signal_connect_data (G_CONNECT_AFTER to run after the class handler).
template <typename Signature, typename Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler handler,
                      typename signal_detail::Result<Signature>::type fallback = {},
                      GConnectFlags flags = G_CONNECT_DEFAULT) {
  using Thunk = signal_detail::Thunk<Signature>;
  using Box = typename Thunk::template Box<Handler>;
  return g_signal_connect_data(
      instance, signal, reinterpret_cast<GCallback>(&Thunk::template call<Handler>),
      new Box{std::move(handler), fallback}, &Thunk::template destroy<Handler>, flags);
}

// The connections of one owner whose handlers work on the owner itself: each one is dropped when
// its object goes or when the owner does, whichever comes first. Main thread.
class SignalScope {
 public:
  SignalScope() = default;
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope() {
    for (Connection& connection : connections_) {
      if (GObject* object = static_cast<GObject*>(g_weak_ref_get(&connection.object))) {
        if (g_signal_handler_is_connected(object, connection.id)) {
          g_signal_handler_disconnect(object, connection.id);
        }
        g_object_unref(object);
      }
      g_weak_ref_clear(&connection.object);
    }
  }

  // As connect_signal, for as long as this scope lasts. The handler id may be disconnected
  // earlier by hand.
  template <typename Signature, typename Handler>
  gulong connect(gpointer instance, const char* signal, Handler handler,
                 typename signal_detail::Result<Signature>::type fallback = {},
                 GConnectFlags flags = G_CONNECT_DEFAULT) {
    const gulong id =
        connect_signal<Signature>(instance, signal, std::move(handler), std::move(fallback), flags);
    Connection& connection = connections_.emplace_back();
    connection.id = id;
    g_weak_ref_init(&connection.object, instance);
    return id;
  }

 private:
  struct Connection {
    GWeakRef object;
    gulong id = 0;
  };
  // A deque, since a GWeakRef must stay where it was initialised.
  std::deque<Connection> connections_;
};

}  // namespace talvo
