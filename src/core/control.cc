// Implementation follows.
#include "src/core/control.h"
