#pragma once
// InputHandler: applies input events (JSON objects from the viewer) to the local desktop through
// an injector. One process-wide instance serves `handle_input_event`; tests build their own with
// other monitor backends.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.hpp"

#include "core/result.hpp"
#include "input/injector.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

class InputHandler {
 public:
  using InjectorFactory = std::function<Result<std::unique_ptr<Injector>>()>;

  // `monitors` is listed on every pointer event, under the injector lock. `make_injector` runs
  // when an event first needs the injector, and again on later events while it fails.
  // `direct_keys` carries the input-method keys, outside the injector lock. None may be null.
  InputHandler(std::unique_ptr<MonitorBackend> monitors, InjectorFactory make_injector,
               std::unique_ptr<DirectKeySender> direct_keys);
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  // Applies one event. Thread: any, concurrently; every event that uses the injector holds its
  // lock from start to end. Accepts any JSON value; what is not an input event is logged and
  // dropped. Never throws.
  void handle(const Json& event);

  // Releases what is held (see release_held), then destroys the injector (undoing what it changed
  // on the display, such as the XTest keyboard's repeat); a later event creates a new one.
  // Thread: any.
  void release_injector();
  // Releases what the viewer left pressed (its session ended mid-drag or with a key down), the
  // input-method keys included, so nothing stays stuck on this desktop. Thread: any.
  void release_held();

 private:
  void pointer(const Json& event, bool press);
  void release_button(const Json& event);
  void wheel(const Json& event);
  void key(const Json& event, KeyDirection direction);
  void send_direct(VirtualKey key, KeyDirection direction);
  void release_direct();

  // Runs `use` with the injector under the lock; creates the injector first if needed. Does
  // nothing when it cannot be created.
  void with_injector(const std::function<void(Injector&)>& use);

  std::unique_ptr<MonitorBackend> monitors_;
  InjectorFactory make_injector_;
  std::unique_ptr<DirectKeySender> direct_keys_;

  std::mutex direct_mutex_;           // serialises the input-method keys; guards direct_held_
  std::set<VirtualKey> direct_held_;  // input-method keys pressed and not released yet

  std::mutex injector_mutex_;  // the injector lock: guards the members below
  std::unique_ptr<Injector> injector_;
  std::string last_injector_failure_;  // logged once, not on every event while it persists
};

}  // namespace veltrun
