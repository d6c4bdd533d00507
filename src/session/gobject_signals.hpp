#pragma once
// Connecting GObject signals to objects owned by shared_ptr: the handler's user data is a
// weak_ptr, freed with the signal connection, so a late emission finds the target gone instead
// of dangling.

#include <glib-object.h>

#include <memory>

namespace veltrun::gst {

template <class T>
void free_weak(gpointer data, GClosure*) {
  std::unique_ptr<std::weak_ptr<T>> owned(static_cast<std::weak_ptr<T>*>(data));
}

// `callback` receives the weak_ptr<T>* as its last argument; use `lock_weak<T>` on it.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& target) {
  auto holder = std::make_unique<std::weak_ptr<T>>(target);
  return g_signal_connect_data(instance, signal, callback, holder.release(), &free_weak<T>, GConnectFlags{});
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

}  // namespace veltrun::gst
