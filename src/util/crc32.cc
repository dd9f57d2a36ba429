// Implementation to follow.
#include "src/util/crc32.h"
