// Implementation to follow.
#include "src/util/json.h"
