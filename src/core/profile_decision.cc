// Implementation follows.
#include "src/core/profile_decision.h"
