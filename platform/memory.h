// How the process gives memory back to the system.
#pragma once

namespace talvo {

// Allocations of 128 KiB and more get pages of their own, returned to the system when freed.
// Without this the allocator raises that limit after the first large blocks are freed and keeps
// later ones in its heap, so a burst of large event payloads or bridge bodies would hold their
// peak in the process long after they were freed. Call once at start, before other threads run.
void return_large_allocations_to_system();

}  // namespace talvo
