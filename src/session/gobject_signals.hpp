#pragma once
// Guarded C callbacks for objects owned by shared_ptr: the callback's user data is a weak_ptr,
// freed with the signal connection or the probe, and the trampoline locks it before it calls the
// member function, so a late emission finds the target gone instead of calling into a destroyed
// object. Every GObject signal and pad probe of the session goes through these helpers.

#include <glib-object.h>
#include <gst/gst.h>

#include <memory>
#include <type_traits>

namespace veltrun::gst {

template <class T>
void free_weak(gpointer data) {
  std::unique_ptr<std::weak_ptr<T>> owned(static_cast<std::weak_ptr<T>*>(data));
}

template <class T>
void free_weak_closure(gpointer data, GClosure*) {
  free_weak<T>(data);
}

// The trampoline of `Method`, called with the callback's arguments and then the weak_ptr as user
// data: a member function of the target, or a function taking the target first (for targets
// whose headers show no GStreamer type). A target that is gone answers `Gone` (or nothing).
template <auto Method, auto... Gone>
struct Guarded;

template <class T, class R, class... A, R (*Function)(T&, A...), auto... Gone>
struct Guarded<Function, Gone...> {
  using Target = T;
  static R call(A... args, gpointer data) {
    if (auto target = static_cast<std::weak_ptr<T>*>(data)->lock()) return Function(*target, args...);
    if constexpr (!std::is_void_v<R>) return R{Gone...};
  }
};

template <class T, class R, class... A, R (T::*Method)(A...), auto... Gone>
struct Guarded<Method, Gone...> {
  using Target = T;
  static R call(A... args, gpointer data) {
    if (auto target = static_cast<std::weak_ptr<T>*>(data)->lock()) return ((*target).*Method)(args...);
    if constexpr (!std::is_void_v<R>) return R{Gone...};
  }
};

// Connects `signal` of `instance` to `Method` of `target`, which the connection does not keep
// alive. `Method` takes the signal's arguments (the instance first) without the user data.
template <auto Method>
gulong connect_guarded(gpointer instance, const char* signal,
                       const std::shared_ptr<typename Guarded<Method>::Target>& target) {
  using T = typename Guarded<Method>::Target;
  auto holder = std::make_unique<std::weak_ptr<T>>(target);
  return g_signal_connect_data(instance, signal, G_CALLBACK(&Guarded<Method>::call), holder.release(),
                               &free_weak_closure<T>, GConnectFlags{});
}

// Adds a probe on `pad` that calls `Method` with `target`, the pad and the probe's info while the
// target lives; the probe
// passes everything on (GST_PAD_PROBE_OK) once the target is gone.
template <auto Method>
gulong add_probe_guarded(GstPad* pad, GstPadProbeType mask,
                         const std::shared_ptr<typename Guarded<Method, GST_PAD_PROBE_OK>::Target>& target) {
  using G = Guarded<Method, GST_PAD_PROBE_OK>;
  auto holder = std::make_unique<std::weak_ptr<typename G::Target>>(target);
  return gst_pad_add_probe(pad, mask, &G::call, holder.release(), &free_weak<typename G::Target>);
}

}  // namespace veltrun::gst
