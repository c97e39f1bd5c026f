// Implementation follows.
#include "src/core/classify.h"
