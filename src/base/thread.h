// Detached threads with an explicit stack size. The gateway may hold thousands of
// connections on a board with 1 GiB of memory, so connection and writer threads ask for a
// small stack instead of the default 8 MiB reservation.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace base {

// Stack sizes of the project's threads. Sanitizers need far deeper frames, so their builds
// multiply these.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSanitizerStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kSanitizerStackFactor = 8;
#else
inline constexpr size_t kSanitizerStackFactor = 1;
#endif
#else
inline constexpr size_t kSanitizerStackFactor = 1;
#endif

// Starts body on a new detached thread with a stack of stackBytes (rounded up to the system's
// minimum). Fails only when the system refuses the thread, with the reason as text.
Status startDetachedThread(std::function<void()> body, size_t stackBytes);

} // namespace base
