// Implementation follows.
#include "src/core/components.h"
