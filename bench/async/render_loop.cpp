// The ceiling of the background pipeline: libmpv decoding a generated source as fast as it can
// and the same software render the worker does (trel_mpv_render_sw), in a loop that waits for
// each new frame, renders it and does nothing else: no TIFF packing, no file.
//
// Usage: trel_bench_render_loop WIDTH HEIGHT SECONDS
// Prints: render-loop WIDTHxHEIGHT FRAMES_PER_SECOND
#include "frames/frames.h"
#include "mpvlib/mpvlib.h"
#include "player/player.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// The player's fixed core options (as the create primitive sets them), then those of a decode
// that runs as fast as it can.
const char *const options[][2] = {
    {"vo", "libmpv"},
    {"hwdec", "auto-copy"},
    {"video-timing-offset", "0"},
    {"scale", "bilinear"},
    {"dscale", "bilinear"},
    {"cscale", "bilinear"},
    {"dither", "no"},
    {"fbo-format", "rgba8"},
    {"correct-downscaling", "no"},
    {"linear-downscaling", "no"},
    {"sigmoid-upscaling", "no"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"osc", "no"},
    {"osd-level", "0"},
    {"terminal", "no"},
    {"config", "no"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"ao", "null"},
    {"untimed", "yes"},
    {"ao-null-untimed", "yes"},
};

struct wake {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
};

void on_update(void *ctx) {
    auto *w = static_cast<wake *>(ctx);
    std::lock_guard<std::mutex> g(w->mu);
    w->pending = true;
    w->cv.notify_one();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT SECONDS\n", argv[0]);
        return 2;
    }
    int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    if (!trel_mpv_ensure_loaded(nullptr)) {
        std::fprintf(stderr, "libmpv not found\n");
        return 1;
    }
    mpv_handle *core = g_mpv.mpv_create();
    for (const auto &o : options)
        g_mpv.mpv_set_option_string(core, o[0], o[1]);
    if (g_mpv.mpv_initialize(core) < 0) return 1;
    trel_mpv_player *p = trel_mpv_player_new(core);
    char sw[] = "sw";
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, sw},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_create(&p->render_ctx, core, params) < 0) return 1;
    wake w;
    g_mpv.mpv_render_context_set_update_callback(p->render_ctx, on_update, &w);

    std::string source = "av://lavfi:testsrc2=size=" + std::to_string(width) + "x" +
                         std::to_string(height) + ":rate=30";
    const char *cmd[] = {"loadfile", source.c_str(), nullptr};
    g_mpv.mpv_command(core, cmd);

    using clock = std::chrono::steady_clock;
    long frames = -1; // the first frame starts the clock
    clock::time_point start{}, end{};
    for (;;) {
        {
            std::unique_lock<std::mutex> g(w.mu);
            if (!w.cv.wait_for(g, std::chrono::seconds(20), [&] { return w.pending; })) break;
            w.pending = false;
        }
        if (!(g_mpv.mpv_render_context_update(p->render_ctx) & MPV_RENDER_UPDATE_FRAME)) continue;
        std::uint64_t stride = 0;
        if (!trel_mpv_render_sw(p, width, height, &stride)) continue;
        if (++frames == 0) start = clock::now();
        end = clock::now();
        if (std::chrono::duration<double>(end - start).count() >= seconds) break;
    }
    double elapsed = std::chrono::duration<double>(end - start).count();
    std::printf("render-loop %dx%d %.1f\n", width, height, elapsed > 0 ? frames / elapsed : 0.0);

    trel_mpv_teardown(p);
    trel_mpv_drop_ref(p);
    return frames > 0 ? 0 : 1;
}
