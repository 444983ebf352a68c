// The ceiling of the background pipeline: libmpv decoding a generated source as fast as it can
// and the same software render the worker does (trel_mpv_render_sw), in a loop that waits for
// each new frame, renders it and does nothing else: no TIFF packing, no file.
//
// Usage: trel_bench_render_loop WIDTH HEIGHT SECONDS
// Prints: render-loop WIDTHxHEIGHT FRAMES_PER_SECOND
#include "bench_player.h"
#include "frames/frames.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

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
    wake w;
    trel_mpv_player *p = bench::start_player(width, height, on_update, &w);
    if (!p) {
        std::fprintf(stderr, "no libmpv player\n");
        return 1;
    }
    bench::play(p, width, height);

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
