#pragma once
// Owning pointers for GLib/GIO objects.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace veltrun::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

inline std::string error_text(const GErrorPtr& e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace veltrun::shell
