#pragma once
// Names the calling thread for debuggers and process listings ("capture-engine"). Best effort:
// a platform that cannot name threads, or a name it refuses, changes nothing.
// Backends: thread_name_linux.cpp, thread_name_win.cpp.

namespace veltrun {

// `name`: ASCII, at most 15 characters (the shortest limit of the platforms).
void name_this_thread(const char* name);

}  // namespace veltrun
