// GNOME (Mutter) input injection on Wayland: the shared remote-desktop session's pointer and
// keyboard. Pointer positions go to the stream of the monitor under them, in that stream's
// pixels; keys go by keysym, which the compositor finds in its own keyboard layout.
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "input/injector_backends_linux.hpp"
#include "input/keysyms_linux.hpp"
#include "platform/remote_session_wayland.hpp"

namespace veltrun {
namespace {

std::int32_t evdev_button(MouseButton button) {
  switch (button) {
    case MouseButton::middle: return wayland::kButtonMiddle;
    case MouseButton::right: return wayland::kButtonRight;
    case MouseButton::left: break;
  }
  return wayland::kButtonLeft;
}

class WaylandInjector final : public Injector {
 public:
  explicit WaylandInjector(std::shared_ptr<wayland::RemoteSession> session) : session_(std::move(session)) {}
  ~WaylandInjector() override { release_held(); }
  WaylandInjector(const WaylandInjector&) = delete;
  WaylandInjector& operator=(const WaylandInjector&) = delete;

  void move_to(DesktopPoint point) override {
    if (!live()) return;
    auto stream = session_->stream_at(point.x, point.y);
    // A monitor added or moved since the session started: a capture of it has made a newer
    // session that knows it.
    if (!stream && renew()) stream = session_->stream_at(point.x, point.y);
    if (!stream) return;
    session_->pointer_motion_absolute(*stream, point.x - stream->rect.left, point.y - stream->rect.top);
  }

  void button(MouseButton button, KeyDirection direction) override {
    if (!live()) return;
    const std::int32_t code = evdev_button(button);
    const bool press = direction == KeyDirection::press;
    if (press)
      held_buttons_.insert(code);
    else
      held_buttons_.erase(code);
    session_->pointer_button(code, press);
  }

  void scroll(int notches, ScrollAxis axis) override {
    if (notches == 0 || !live()) return;
    session_->pointer_axis_discrete(axis == ScrollAxis::vertical ? wayland::Axis::vertical : wayland::Axis::horizontal,
                                    notches);
  }

  void key(VirtualKey key, KeyDirection direction) override { press_or_release(keysym_of(key), direction); }

  void character(char32_t character, KeyDirection direction) override {
    press_or_release(keysym_of_character(character), direction);
  }

  void release_held() override {
    if (session_->closed()) {  // the compositor has let go of everything already
      held_keys_.clear();
      held_buttons_.clear();
      return;
    }
    for (const std::int32_t code : held_buttons_) session_->pointer_button(code, false);
    for (const std::uint32_t keysym : held_keys_) session_->keyboard_keysym(keysym, false);
    held_buttons_.clear();
    held_keys_.clear();
  }

 private:
  // A key-down for a key that is already down is the viewer's key repeat: released and pressed
  // again, so that the compositor sees a new press rather than a second one it may refuse.
  void press_or_release(std::uint32_t keysym, KeyDirection direction) {
    if (keysym == 0 || !live()) return;
    if (direction == KeyDirection::release) {
      held_keys_.erase(keysym);
      session_->keyboard_keysym(keysym, false);
      return;
    }
    if (!held_keys_.insert(keysym).second) session_->keyboard_keysym(keysym, false);
    session_->keyboard_keysym(keysym, true);
  }

  // Whether the session takes input; a closed one is replaced (what it held is released by the
  // compositor with it).
  bool live() { return !session_->closed() || renew(); }

  bool renew() {
    auto fresh = wayland::RemoteSession::shared();
    if (!fresh || *fresh == session_) return false;
    session_ = std::move(fresh).value();
    held_keys_.clear();
    held_buttons_.clear();
    return true;
  }

  std::shared_ptr<wayland::RemoteSession> session_;  // never null
  std::set<std::uint32_t> held_keys_;               // keysyms pressed and not released
  std::set<std::int32_t> held_buttons_;
};

// Input-method keys beside the injector: its own lock, the same session.
class WaylandDirectKeySender final : public DirectKeySender {
 public:
  int send(VirtualKey key, KeyDirection direction) override {
    const std::uint32_t keysym = keysym_of(key);
    if (keysym == 0) return 0;
    std::lock_guard lock(mutex_);
    if (!session_ || session_->closed()) {
      auto shared = wayland::RemoteSession::shared();
      if (!shared) return 0;  // tried again with the next key
      session_ = std::move(shared).value();
    }
    session_->keyboard_keysym(keysym, direction == KeyDirection::press);
    return 1;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<wayland::RemoteSession> session_;
};

}  // namespace

Result<std::unique_ptr<Injector>> make_wayland_injector() {
  auto session = wayland::RemoteSession::shared();
  if (!session) return fail(session.error());
  return std::unique_ptr<Injector>(std::make_unique<WaylandInjector>(std::move(session).value()));
}

std::unique_ptr<DirectKeySender> make_wayland_direct_key_sender() { return std::make_unique<WaylandDirectKeySender>(); }

}  // namespace veltrun
