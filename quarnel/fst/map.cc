// Map opening. See map.h.
#include "quarnel/fst/map.h"

namespace quarnel::fst {

Result<Map> Map::open(OwnedBytes data) {
  VX_ASSIGN_OR_RETURN(Fst fst, Fst::open(std::move(data)));
  return Map(std::move(fst));
}

}  // namespace quarnel::fst
