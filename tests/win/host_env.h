// Setting the process environment, which the C library keeps differently on each platform.
#pragma once

// Sets name to value for this process, so that getenv in any module that shares the C runtime
// sees it. False on failure.
bool host_setenv(const char *name, const char *value);
