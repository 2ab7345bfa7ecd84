#include "platform/memory.h"

#include <malloc.h>

namespace talvo {

void return_large_allocations_to_system() {
  // A fixed limit turns the allocator's own adjustment of it off.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace talvo
