#include "host_env.h"

#include <cstdlib>

// The module and this program share msvcrt's environment block, which SetEnvironmentVariable
// would not reach.
bool host_setenv(const char *name, const char *value) {
    return _putenv_s(name, value) == 0;
}
