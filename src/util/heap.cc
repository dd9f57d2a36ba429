// Returning freed heap pages through the C library's trim call.
#include "src/util/heap.h"

#include <cstddef>  // defines __GLIBC__ on the C library that has the trim call

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorbix::util {

void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace vorbix::util
