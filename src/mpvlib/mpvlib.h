// The libmpv binding: libmpv is never linked. The first primitive that needs it searches for the
// library, resolves the 20 entry points and publishes them all at once in g_mpv; from then on
// every call into libmpv goes through g_mpv, which never changes again and is never released.
//
// Threading: loading happens only inside primitives, on the Lisp thread, so g_mpv needs no lock.
// Other threads (libmpv's callbacks, the background worker, the graphics host) only read an
// already published record.
#pragma once

#include "../lisp/lisp.h"

#include <mpv/client.h>
#include <mpv/render.h>

#include <cstdint>

struct trel_mpv_api {
    void *lib;           // the library the entry points came from; null while not loaded
    std::int32_t loaded; // 1 once the record is complete
    decltype(&::mpv_client_api_version) mpv_client_api_version;
    decltype(&::mpv_error_string) mpv_error_string;
    decltype(&::mpv_free) mpv_free;
    decltype(&::mpv_free_node_contents) mpv_free_node_contents;
    decltype(&::mpv_create) mpv_create;
    decltype(&::mpv_initialize) mpv_initialize;
    decltype(&::mpv_terminate_destroy) mpv_terminate_destroy;
    decltype(&::mpv_set_option_string) mpv_set_option_string;
    decltype(&::mpv_command) mpv_command;
    decltype(&::mpv_set_property) mpv_set_property;
    decltype(&::mpv_set_property_string) mpv_set_property_string;
    decltype(&::mpv_get_property) mpv_get_property;
    decltype(&::mpv_get_property_string) mpv_get_property_string;
    decltype(&::mpv_wait_event) mpv_wait_event;
    decltype(&::mpv_render_context_create) mpv_render_context_create;
    decltype(&::mpv_render_context_set_update_callback) mpv_render_context_set_update_callback;
    decltype(&::mpv_render_context_update) mpv_render_context_update;
    decltype(&::mpv_render_context_render) mpv_render_context_render;
    decltype(&::mpv_render_context_report_swap) mpv_render_context_report_swap;
    decltype(&::mpv_render_context_free) mpv_render_context_free;
};

extern trel_mpv_api g_mpv;

// Entry points the module can do without, looked up in the library that offered the 20 and set
// before g_mpv is published; null where that library lacks them. A library without them loads
// all the same.
struct trel_mpv_optional_api {
    decltype(&::mpv_set_wakeup_callback) mpv_set_wakeup_callback;
    decltype(&::mpv_observe_property) mpv_observe_property;
};

extern trel_mpv_optional_api g_mpv_optional;

// Loads name_or_path and publishes it in g_mpv when it offers all 20 entry points; a library
// that lacks one is released and g_mpv stays untouched.
bool trel_mpv_try_load_one(const char *name_or_path);

// True when g_mpv is loaded on return. Searches, in order: the explicit path (may be null),
// TREL_VIDEO_MPV_LIBRARY, this module's own directory, the fixed candidates. Once loaded the
// explicit path is ignored. A failed search is not remembered.
bool trel_mpv_ensure_loaded(const char *explicit_path);

// The platform's library file names: tried in the module's own directory, and the bare names
// and fixed paths tried last. Each list ends with a null entry.
extern const char *const trel_mpv_module_dir_names[];
extern const char *const trel_mpv_candidates[];

emacs_value f_available_p(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_version(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
