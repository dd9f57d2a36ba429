// Installs the engine-backed text index behind the store's text seam, in memory and in a
// folder. Every binary that serves text search calls it once at start-up (the extension module
// at import); binaries that never call it keep the seam's "not available" default.
// Thread-safe.
#pragma once

namespace vorbix::text {

void install_text_index_factories();

}  // namespace vorbix::text
