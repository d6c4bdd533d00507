#pragma once
// GIO plumbing shared by the GNOME (Mutter) backends of the platform module: owning handles for
// GObject, GVariant and GError, a private session-bus connection and a blocking method call.
// Only *_wayland.cpp files and the Wayland tests include this header.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace veltrun::gio {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

// A connection of its own to the session bus (not the process's shared one): what is created on
// it, such as a compositor session, ends when it closes. Its signals are delivered to the main
// context that is the thread default where they are subscribed.
Result<ObjectPtr<GDBusConnection>> open_private_session_bus();

// Runs `body` with `context` as this thread's default, so that the signals and name watches it
// subscribes are delivered there.
template <class F>
void with_thread_default(GMainContext* context, F&& body) {
  g_main_context_push_thread_default(context);
  std::forward<F>(body)();
  g_main_context_pop_thread_default(context);
}

// A method call that waits for the reply (at most `timeout_ms`). `args` may be floating and is
// consumed; `reply_type` is the reply's tuple type, e.g. "(o)". The error names the method.
Result<VariantPtr> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                        const char* method, GVariant* args, const char* reply_type, int timeout_ms = 5000);

// A property read with org.freedesktop.DBus.Properties.Get; the unboxed value.
Result<VariantPtr> get_property(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                                const char* property);

}  // namespace veltrun::gio
