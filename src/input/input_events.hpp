#pragma once
// Input injection entry point: one input event (JSON object) applied to the local desktop.

#include "core/json.hpp"

namespace veltrun {

// Thread: any; injection is serialised inside. Never throws; bad events are logged and dropped.
void handle_input_event(const Json& event);

// When a viewer's session ends: releases the keys and buttons it left pressed. Thread: any.
void release_held_input();

// At exit: gives back what input injection changed on the desktop. Events after it start over.
void release_input_injection();

}  // namespace veltrun
