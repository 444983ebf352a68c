// What the stand-in's scenarios ask of the operating system, which each platform answers in its
// own way.
#pragma once

#include <string>

// Sets name to value for this process, so that getenv in any module that shares the C runtime
// sees it. False on failure.
bool host_setenv(const char *name, const char *value);

// The number of threads this process has now.
int host_thread_count();

// The path of the loaded library whose file name begins with prefix (such as "libmpv"), or ""
// when none is loaded.
std::string host_loaded_library(const char *prefix);
