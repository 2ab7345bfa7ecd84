// Objects that pass between threads through GLib's queues, told to ThreadSanitizer: GLib is not
// built for it, so the order its own locks give is not seen. Nothing at all in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace talvo {

// On the sending thread, once `object` is made and before it is queued.
inline void note_handed_off([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(object);
#endif
}

// On the receiving thread, before `object` is touched.
inline void note_taken_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(object);
#endif
}

}  // namespace talvo
