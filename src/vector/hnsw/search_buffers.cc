// The thread-local QueryBuffers and their loan.
// Each thread touches only its own buffers.
#include "src/vector/hnsw/search_buffers.h"

#include "src/util/error.h"

namespace vorbix::hnsw {

QueryBuffers& thread_query_buffers() {
  thread_local QueryBuffers buffers;
  return buffers;
}

namespace {
QueryBuffers* borrow() {
  QueryBuffers* b = &thread_query_buffers();
  VX_INVARIANT(!b->borrowed, "Query buffers are already borrowed on this thread");
  b->borrowed = true;
  return b;
}
}  // namespace

QueryBuffersLease::QueryBuffersLease() : buffers_(borrow()) {}

QueryBuffersLease::~QueryBuffersLease() { buffers_->borrowed = false; }

}  // namespace vorbix::hnsw
