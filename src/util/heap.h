// Returning freed heap memory to the operating system after operations that
// allocate and drop large transient buffers (a bulk build, an open, a flush).
// Safe to call from any thread at any time.
#pragma once

namespace vorbix::util {

// Gives the pages of freed heap chunks back to the system, so that memory a
// finished operation no longer uses stops counting as resident. The allocator
// keeps such pages otherwise: they lie between chunks that are still in use.
// Costs a walk over the free lists; call it once per large operation, never
// per record.
void release_free_heap();

}  // namespace vorbix::util
