#include "app/process_setup.hpp"

namespace veltrun {

void prepare_process() {}

}  // namespace veltrun
