// libmpv's own software render, alone: the reference for the module's overhead per frame. The
// core gets the options that shape a software frame in the module's players, plays the source
// as fast as it decodes, and each new frame is rendered into a 64-byte-aligned rgb0 buffer of
// the module's stride, with the module's render parameters. Nothing else is done with it.
//
//   trel_bench_mpv_render WIDTH HEIGHT FRAMES SOURCE
//
// Prints one line: "render WxH frames=N median_ms=... mean_ms=... fps=...".
#include <mpv/client.h>
#include <mpv/render.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Shared between libmpv's update callback and the main loop. The pending flag keeps a wake-up that
// comes before the wait from being lost, and the loop clears it once it has seen it.
struct wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
};

// Runs on a libmpv thread. It sets the flag under the lock so that the main loop's wait predicate
// sees it; it does no render work itself.
void on_update(void *ctx) {
    auto *w = static_cast<wakeup *>(ctx);
    std::lock_guard<std::mutex> g(w->mu);
    w->pending = true;
    w->cv.notify_one();
}

// Set before mpv_initialize, and each option's result is ignored. The untimed decode with a null,
// untimed audio output lets frames arrive as fast as libmpv decodes them.
const char *const options[][2] = {
    {"vo", "libmpv"},
    {"hwdec", "no"},
    {"video-timing-offset", "0"},
    {"scale", "bilinear"},
    {"dscale", "bilinear"},
    {"cscale", "bilinear"},
    {"dither", "no"},
    {"correct-downscaling", "no"},
    {"linear-downscaling", "no"},
    {"sigmoid-upscaling", "no"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"osd-level", "0"},
    {"terminal", "no"},
    {"config", "no"},
    {"untimed", "yes"},
    {"ao", "null"},
    {"ao-null-untimed", "yes"},
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FRAMES SOURCE\n", argv[0]);
        return 2;
    }
    // Passed as MPV_RENDER_PARAM_SW_SIZE just as it is, so it must stay a pair of ints, width
    // first.
    int size[2] = {std::atoi(argv[1]), std::atoi(argv[2])};
    const int frames = std::atoi(argv[3]);
    // The first ten rendered frames are not timed, and the end of the last of them starts the
    // clock for fps.
    const int warmup = 10;
    if (size[0] < 1 || size[1] < 1 || frames < 1) return 2;

    mpv_handle *core = mpv_create();
    if (!core) return 1;
    for (const auto &o : options)
        mpv_set_option_string(core, o[0], o[1]);
    if (mpv_initialize(core) < 0) return 1;
    char sw[] = "sw";
    mpv_render_param create[] = {{MPV_RENDER_PARAM_API_TYPE, sw},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *ctx = nullptr;
    if (mpv_render_context_create(&ctx, core, create) < 0) return 1;
    wakeup w;
    mpv_render_context_set_update_callback(ctx, on_update, &w);
    const char *load[] = {"loadfile", argv[4], nullptr};
    if (mpv_command(core, load) < 0) return 1;

    // Each row holds 4 bytes per pixel, rounded up to a multiple of 64. For example, a width of
    // 100 gives 400 bytes, which becomes 448; a width of 1920 gives 7680, already a multiple.
    std::size_t stride = (std::size_t(size[0]) * 4 + 63) & ~std::size_t(63);
    auto *pixels = static_cast<unsigned char *>(
        ::operator new(stride *std::size_t(size[1]), std::align_val_t(64)));
    char format[] = "rgb0";
    // Zero makes the render return at once instead of waiting for the frame's target time.
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, pixels},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };

    std::vector<double> ms;
    clock_type::time_point first{};
    const auto deadline = clock_type::now() + std::chrono::seconds(120);
    while (int(ms.size()) < frames && clock_type::now() < deadline) {
        {
            std::unique_lock<std::mutex> g(w.mu);
            // The wait times out after 100 ms without an update, and the continue below then
            // brings the loop back to its deadline test.
            w.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return w.pending; });
            if (!w.pending) continue;
            w.pending = false;
        }
        // Each callback must be answered with an update, and only updates that report a new frame
        // are rendered.
        if (!(mpv_render_context_update(ctx) & MPV_RENDER_UPDATE_FRAME)) continue;
        auto t0 = clock_type::now();
        int rc = mpv_render_context_render(ctx, params);
        mpv_render_context_report_swap(ctx);
        auto t1 = clock_type::now();
        if (rc < 0) return 1;
        static int seen = 0;
        if (++seen <= warmup) {
            first = t1;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // The span runs from the last warmup frame to the end of the loop, so decode gaps between
    // frames count toward fps.
    double elapsed = std::chrono::duration<double>(clock_type::now() - first).count();
    mpv_render_context_free(ctx);
    mpv_terminate_destroy(core);
    ::operator delete(pixels, std::align_val_t(64));
    // With no timed frame, for example at the 120-second deadline, the program exits with 1 after
    // freeing everything.
    if (ms.empty()) return 1;

    double mean = 0;
    for (double v : ms)
        mean += v;
    mean /= double(ms.size());
    // For an even count this takes the upper of the two middle values: with 4 times it is index 2.
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("render %dx%d frames=%zu median_ms=%.3f mean_ms=%.3f fps=%.1f\n", size[0], size[1],
                ms.size(), sorted[sorted.size() / 2], mean, double(ms.size()) / elapsed);
    return 0;
}
