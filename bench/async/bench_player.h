// The player the pipeline benchmarks use: a core with the create primitive's fixed options and
// those of a decode that runs as fast as it can, and its own software render context.
#pragma once

#include "mpvlib/mpvlib.h"
#include "lifecycle/lifecycle.h"

#include <string>

namespace bench {

// On top of the create primitive's fixed options: a decode that runs as fast as it can.
inline const char *const options[][2] = {
    {"ao", "null"},
    {"untimed", "yes"},
    {"ao-null-untimed", "yes"},
};

// A player playing testsrc2 at width x height, with the update callback given; null when
// libmpv is missing or refuses.
inline trel_mpv_player *start_player(int width, int height, mpv_render_update_fn on_update,
                                     void *ctx) {
    if (!trel_mpv_ensure_loaded(nullptr)) return nullptr;
    mpv_handle *core = g_mpv.mpv_create();
    if (!core) return nullptr;
    trel_mpv_set_fixed_options(core, "auto-copy");
    for (const auto &o : options)
        g_mpv.mpv_set_option_string(core, o[0], o[1]);
    if (g_mpv.mpv_initialize(core) < 0) return nullptr;
    trel_mpv_player *p = trel_mpv_player_new(core);
    char sw[] = "sw";
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, sw},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_create(&p->render_ctx, core, params) < 0) return nullptr;
    g_mpv.mpv_render_context_set_update_callback(p->render_ctx, on_update, ctx ? ctx : p);
    return p;
}

inline void play(trel_mpv_player *p, int width, int height) {
    std::string source = "av://lavfi:testsrc2=size=" + std::to_string(width) + "x" +
                         std::to_string(height) + ":rate=30";
    const char *cmd[] = {"loadfile", source.c_str(), nullptr};
    g_mpv.mpv_command(p->mpv, cmd);
}

} // namespace bench
