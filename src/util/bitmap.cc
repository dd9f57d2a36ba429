// Implementation to follow.
#include "src/util/bitmap.h"
