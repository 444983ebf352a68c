// The checks of the Emacs stand-in's scenarios: each counts, and a failed one prints its line
// and goes on, so that one run shows every failure of a scenario.
#pragma once

#include <cstdio>
#include <string>

inline int g_checks = 0;
inline int g_failures = 0;

inline bool check(bool ok, const char *expr, int line, const std::string &detail = {}) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        std::printf("  FAILED line %d: %s%s%s\n", line, expr, detail.empty() ? "" : " -- ",
                    detail.c_str());
        std::fflush(stdout);
    }
    return ok;
}
#define CHECK(cond) check((cond), #cond, __LINE__)
#define CHECK_MSG(cond, msg) check((cond), #cond, __LINE__, (msg))
