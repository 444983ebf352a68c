// The fake libmpv in the unit tests: loaded by its path, TREL_TEST_FAKE_PATH (the one name the
// build gives it), and scripted through the controls it exports beside libmpv's entry points.
#pragma once

#include "mpvlib/mpvlib.h"
#include "platform/platform.h"

#ifndef TREL_TEST_FAKE_PATH
#error "TREL_TEST_FAKE_PATH names the fake libmpv"
#endif

struct fake_controls {
    long long (*count)(const char *);
    void (*set)(const char *, long long);
    void (*reset)();
    int (*fire)(mpv_render_context *, int, int);
};

// Loads the fake as the module's libmpv (unless a libmpv is loaded already) and finds its
// controls. False when any is missing: then the library loaded is not the fake.
inline bool load_fake(fake_controls *f) {
    if (!g_mpv.loaded && !trel_mpv_try_load_one(TREL_TEST_FAKE_PATH)) return false;
    f->count =
        reinterpret_cast<long long (*)(const char *)>(trel_lib_symbol(g_mpv.lib, "fake_mpv_count"));
    f->set = reinterpret_cast<void (*)(const char *, long long)>(
        trel_lib_symbol(g_mpv.lib, "fake_mpv_set"));
    f->reset = reinterpret_cast<void (*)()>(trel_lib_symbol(g_mpv.lib, "fake_mpv_reset"));
    f->fire = reinterpret_cast<int (*)(mpv_render_context *, int, int)>(
        trel_lib_symbol(g_mpv.lib, "fake_mpv_fire_update"));
    return f->count && f->set && f->reset && f->fire;
}
