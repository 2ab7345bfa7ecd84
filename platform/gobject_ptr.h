// Owning holders for GObject and GLib allocations, so that no logic calls unref or free by hand.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace talvo {

// A move-only owner of one GObject reference. `adopt` takes over a reference the caller already
// owns (the result of a *_new call); `ref` adds a reference of its own; `sink` takes a new
// widget's floating reference (or adds one when it has none), so that the owner decides when the
// widget goes, not the container it is put in.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr(object);
  }
  static GObjectPtr sink(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* release() { return std::exchange(object_, nullptr); }
  void reset(T* object = nullptr) {
    T* old = std::exchange(object_, object);
    if (old != nullptr) g_object_unref(old);
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A move-only owner of any pointer released by a free function (g_free, g_bytes_unref, ...).
template <typename T, auto Free>
class GHolder {
 public:
  GHolder() = default;
  explicit GHolder(T* value) : value_(value) {}
  GHolder(const GHolder&) = delete;
  GHolder& operator=(const GHolder&) = delete;
  GHolder(GHolder&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  GHolder& operator=(GHolder&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  ~GHolder() { reset(); }

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  T* release() { return std::exchange(value_, nullptr); }
  void reset(T* value = nullptr) {
    T* old = std::exchange(value_, value);
    if (old != nullptr) Free(old);
  }

 private:
  T* value_ = nullptr;
};

using GCharPtr = GHolder<gchar, g_free>;
using GBytesPtr = GHolder<GBytes, g_bytes_unref>;
using GErrorPtr = GHolder<GError, g_error_free>;
using GMainContextPtr = GHolder<GMainContext, g_main_context_unref>;
// A NULL-terminated array of strings (gchar**), freed with its strings.
using GStrvPtr = GHolder<gchar*, g_strfreev>;
// A list's links, not what they point to.
using GListPtr = GHolder<GList, g_list_free>;

}  // namespace talvo
