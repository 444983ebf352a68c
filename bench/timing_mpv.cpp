// A libmpv that is the real one with a stopwatch on the render call, so that the end-to-end
// benchmark can take libmpv's render time out of each primitive call, in the same process and
// on the same frame. Loaded twice by the benchmark: as an Emacs module, for the function
// timing-mpv-take, and as the module's libmpv, by path. It forwards the 20 entry points the
// module resolves to the system's libmpv.
//
// (timing-mpv-take) answers (CALLS . MILLISECONDS): the render calls and their total time since
// the previous take.
#include "mpvlib/mpvlib.h"

#include <emacs-module.h>

#include <atomic>
#include <chrono>

#define TIMING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long long> render_calls{0};
std::atomic<long long> render_ns{0};

const trel_mpv_api &real() {
    static bool loaded = [] {
        for (const char *const *name = trel_mpv_candidates; *name; ++name)
            if (trel_mpv_try_load_one(*name)) return true;
        return false;
    }();
    (void)loaded;
    return g_mpv;
}

} // namespace

TIMING_EXPORT unsigned long mpv_client_api_version(void) {
    return real().mpv_client_api_version();
}
TIMING_EXPORT const char *mpv_error_string(int e) {
    return real().mpv_error_string(e);
}
TIMING_EXPORT void mpv_free(void *d) {
    real().mpv_free(d);
}
TIMING_EXPORT void mpv_free_node_contents(mpv_node *n) {
    real().mpv_free_node_contents(n);
}
TIMING_EXPORT mpv_handle *mpv_create(void) {
    return real().mpv_create();
}
TIMING_EXPORT int mpv_initialize(mpv_handle *c) {
    return real().mpv_initialize(c);
}
TIMING_EXPORT void mpv_terminate_destroy(mpv_handle *c) {
    real().mpv_terminate_destroy(c);
}
TIMING_EXPORT int mpv_set_option_string(mpv_handle *c, const char *n, const char *v) {
    return real().mpv_set_option_string(c, n, v);
}
TIMING_EXPORT int mpv_command(mpv_handle *c, const char **a) {
    return real().mpv_command(c, a);
}
TIMING_EXPORT int mpv_set_property(mpv_handle *c, const char *n, mpv_format f, void *d) {
    return real().mpv_set_property(c, n, f, d);
}
TIMING_EXPORT int mpv_set_property_string(mpv_handle *c, const char *n, const char *v) {
    return real().mpv_set_property_string(c, n, v);
}
TIMING_EXPORT int mpv_get_property(mpv_handle *c, const char *n, mpv_format f, void *d) {
    return real().mpv_get_property(c, n, f, d);
}
TIMING_EXPORT char *mpv_get_property_string(mpv_handle *c, const char *n) {
    return real().mpv_get_property_string(c, n);
}
TIMING_EXPORT mpv_event *mpv_wait_event(mpv_handle *c, double t) {
    return real().mpv_wait_event(c, t);
}
TIMING_EXPORT int mpv_render_context_create(mpv_render_context **r, mpv_handle *c,
                                            mpv_render_param *p) {
    return real().mpv_render_context_create(r, c, p);
}
TIMING_EXPORT void mpv_render_context_set_update_callback(mpv_render_context *r,
                                                          mpv_render_update_fn f, void *d) {
    real().mpv_render_context_set_update_callback(r, f, d);
}
TIMING_EXPORT uint64_t mpv_render_context_update(mpv_render_context *r) {
    return real().mpv_render_context_update(r);
}
TIMING_EXPORT int mpv_render_context_render(mpv_render_context *r, mpv_render_param *p) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = real().mpv_render_context_render(r, p);
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    render_ns += ns;
    ++render_calls;
    return rc;
}
TIMING_EXPORT void mpv_render_context_report_swap(mpv_render_context *r) {
    real().mpv_render_context_report_swap(r);
}
TIMING_EXPORT void mpv_render_context_free(mpv_render_context *r) {
    real().mpv_render_context_free(r);
}

extern "C" {
__attribute__((visibility("default"))) int plugin_is_GPL_compatible;
}

namespace {
emacs_value take(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    emacs_value pair[2] = {env->make_integer(env, render_calls.exchange(0)),
                           env->make_float(env, double(render_ns.exchange(0)) / 1e6)};
    return env->funcall(env, env->intern(env, "cons"), 2, pair);
}
} // namespace

TIMING_EXPORT int emacs_module_init(struct emacs_runtime *runtime) noexcept {
    emacs_env *env = runtime->get_environment(runtime);
    if (!real().loaded) return 1;
    emacs_value args[2] = {env->intern(env, "timing-mpv-take"),
                           env->make_function(env, 0, 0, take, "", nullptr)};
    env->funcall(env, env->intern(env, "defalias"), 2, args);
    return 0;
}
