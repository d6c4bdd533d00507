#include <pthread.h>

#include "core/thread_name.hpp"

namespace veltrun {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace veltrun
