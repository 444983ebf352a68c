#include "module.h"

#include "../async/async.h"
#include "../control/control.h"
#include "../frames/frames.h"
#include "../mpvlib/mpvlib.h"
#include "../notify/notify.h"
#include "../player/player.h"
#include "../provider/provider.h"

int plugin_is_GPL_compatible;

const trel_primitive_row trel_primitive_table[trel_primitive_count] = {
    {"trel-video-mpv--native-available-p", 0, 1, f_available_p},
    {"trel-video-mpv--native-version", 0, 0, f_version},
    {"trel-video-mpv--native-create", 0, 1, f_create},
    {"trel-video-mpv--native-register-ovix", 1, 1, f_register_ovix},
    {"trel-video-mpv--native-create-ovix", 0, 1, f_create_ovix},
    {"trel-video-mpv--native-destroy", 1, 1, f_destroy},
    {"trel-video-mpv--native-command", 2, 2, f_command},
    {"trel-video-mpv--native-set-property", 3, 3, f_set_property},
    {"trel-video-mpv--native-get-property", 2, 3, f_get_property},
    {"trel-video-mpv--native-poll-events", 1, 1, f_poll_events},
    {"trel-video-mpv--native-frame-ready-p", 1, 1, f_frame_ready_p},
    {"trel-video-mpv--native-render-ppm", 3, 3, f_render_ppm},
    {"trel-video-mpv--native-render-tiff", 3, 3, f_render_tiff},
    {"trel-video-mpv--native-render-tiff-file", 4, 4, f_render_tiff_file},
    {"trel-video-mpv--native-async-start", 4, 5, f_async_start},
    {"trel-video-mpv--native-async-resize", 3, 3, f_async_resize},
    {"trel-video-mpv--native-async-take", 1, 1, f_async_take},
    {"trel-video-mpv--native-render-canvas", 4, 4, f_render_canvas},
    {"trel-video-mpv--native-render-raw", 4, 4, f_render_raw},
};

const trel_primitive_row trel_extra_primitive_table[trel_extra_primitive_count] = {
    {"trel-video-mpv--native-notify", 2, 3, f_notify},
    {"trel-video-mpv--native-async-hold", 2, 2, f_async_hold},
    {"trel-video-mpv--native-async-format", 2, 2, f_async_format},
};

emacs_value f_render_canvas(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    return env->intern(env, "nil");
}

int emacs_module_init(struct emacs_runtime *runtime) noexcept {
    // An older Emacs hands over shorter records: the environment must reach as far as
    // make_unibyte_string, Emacs 28's, before any of its functions is called. A non-zero answer
    // makes Emacs signal module-init-failed.
    if (runtime->size < static_cast<ptrdiff_t>(sizeof(struct emacs_runtime))) return 1;
    emacs_env *env = runtime->get_environment(runtime);
    if (!env || env->size < static_cast<ptrdiff_t>(sizeof(struct emacs_env_28))) return 2;
    emacs_value defalias = env->intern(env, "defalias");
    auto define = [&](const trel_primitive_row &row) {
        emacs_value fn = env->make_function(env, row.min_arity, row.max_arity, row.fn, "", nullptr);
        emacs_value args[2] = {env->intern(env, row.name), fn};
        env->funcall(env, defalias, 2, args);
    };
    for (const trel_primitive_row &row : trel_primitive_table)
        define(row);
    for (const trel_primitive_row &row : trel_extra_primitive_table)
        define(row);
    return 0;
}
