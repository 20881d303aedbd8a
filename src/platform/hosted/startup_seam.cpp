// Start-up's additions to the seam on the simulated PC.
#include "platform/platform.h"

namespace platform {

// The simulated processor takes no page faults.
uint32_t read_cr2() { return 0; }

}  // namespace platform
