// Handing freed heap memory back to the system (internal).
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessel::detail {

// Large work buffers kept in blocks of a few to a few tens of MB sit below
// the size from which glibc maps memory of its own once its threshold has
// risen (which depends on what the run freed before), so freed they stay
// resident in the heap beside whatever the run allocates next. Returns the
// heap's free pages to the system; elsewhere a no-op.
inline void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tessel::detail
