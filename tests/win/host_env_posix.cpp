#include "host_env.h"

#include <cstdlib>

bool host_setenv(const char *name, const char *value) {
    return setenv(name, value, 1) == 0;
}
