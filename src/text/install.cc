// The two factories over EngineTextIndex.
#include "src/text/install.h"

#include <memory>

#include "src/text/engine_text_index.h"
#include "src/util/error.h"

namespace vorbix::text {

void install_text_index_factories() {
  TextIndex::set_in_memory_factory(
      [](const TextSearchConfig& config) -> StoreResult<std::unique_ptr<TextIndex>> {
        VX_ASSIGN_OR_RETURN(std::unique_ptr<EngineTextIndex> index,
                            EngineTextIndex::open_in_memory_with_config(config));
        return std::unique_ptr<TextIndex>(std::move(index));
      });
  TextIndex::set_directory_factory(
      [](const std::string& dir, uint64_t writer_buffer_mb,
         const std::shared_ptr<util::FileSystem>& fs) -> StoreResult<std::unique_ptr<TextIndex>> {
        // The budget in bytes comes from the config alone, which saturates instead of wrapping.
        VX_ASSIGN_OR_RETURN(
            std::unique_ptr<EngineTextIndex> index,
            EngineTextIndex::open_with_config(dir, TextSearchConfig{writer_buffer_mb}, fs));
        return std::unique_ptr<TextIndex>(std::move(index));
      });
}

}  // namespace vorbix::text
