// The conversion passes against memcpy, measured in the same run: each pass moves its bytes
// (read plus written) at some rate, and memcpy of a frame moves twice the frame's bytes at its
// own; the ratio of the two rates is what this prints. Medians of interleaved repetitions, so
// that a busy moment on the machine touches every candidate alike.
//
//   trel_bench_convert [repetitions at 1920x1080; four times as many at 640x360]
#include "frames/frames.h"
#include "player/player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct candidate {
    std::string pass;
    std::string isa;
    double bytes_moved; // read plus written, per run
    std::function<void()> run;
    std::vector<double> seconds;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The source as the module's frame buffer is allocated (64-byte aligned), the output as its
// output buffer (an ordinary heap block); every page is touched before timing.
struct buffers {
    unsigned char *src, *dst, *copy;
    explicit buffers(std::uint64_t frame)
        : src(trel_frame_buffer_alloc(frame)),
          dst(static_cast<unsigned char *>(std::malloc(frame + 64))),
          copy(static_cast<unsigned char *>(std::malloc(frame))) {
        if (!src || !dst || !copy) std::abort();
        for (std::uint64_t i = 0; i < frame; ++i)
            src[i] = static_cast<unsigned char>(i * 131 + 7);
        std::memset(dst, 0x5A, frame + 64);
        std::memset(copy, 0x5A, frame);
    }
    ~buffers() {
        trel_frame_buffer_free(src);
        std::free(dst);
        std::free(copy);
    }
};

// Prints the table of one size; true when every pass on the instruction set the module picks
// reached 0.8 of memcpy's rate.
bool bench_size(std::int32_t w, std::int32_t h, int reps, unsigned *checksum) {
    const std::uint64_t stride = trel_frame_stride(w);
    const std::uint64_t frame = stride * std::uint64_t(h);
    const double pixels = double(w) * h;
    buffers b(frame);

    std::vector<candidate> cs;
    auto add = [&](const char *pass, const char *isa, double bytes, std::function<void()> run) {
        cs.push_back(candidate{pass, isa, bytes, std::move(run), {}});
    };
    add("memcpy", "-", 2.0 * double(frame), [&] { std::memcpy(b.copy, b.src, frame); });
    for (trel_isa isa : {trel_isa::scalar, trel_isa::ssse3, trel_isa::avx2}) {
        if (!trel_isa_available(isa)) continue;
        const char *name = trel_isa_name(isa);
        add("rgb24", name, pixels * 7,
            [&, isa] { trel_convert_rgb24_on(isa, b.src, stride, w, h, b.dst); });
        add("grey", name, pixels * 5,
            [&, isa] { trel_convert_grey_on(isa, b.src, stride, w, h, b.dst); });
        // The PPM body follows its header, so its rows land unaligned.
        add("ppm", name, pixels * 7, [&, isa] {
            char header[48];
            int n = trel_ppm_header(header, w, h);
            std::memcpy(b.dst, header, std::size_t(n));
            trel_convert_rgb24_on(isa, b.src, stride, w, h, b.dst + n);
        });
    }
    // Not a pass: the copy of the RGB bytes into the Lisp string (make_unibyte_string) that
    // every primitive call adds, for scale.
    add("strcopy", "-", pixels * 6, [&] { std::memcpy(b.copy, b.dst, std::size_t(pixels) * 3); });

    // Each candidate runs twice in a row and the second run is timed: what a run leaves in the
    // cache (dirty lines still to be written back) is then paid by the same candidate, not by
    // whichever comes next.
    for (int r = 0; r < reps; ++r) {
        for (candidate &c : cs) {
            c.run();
            auto t0 = clock_type::now();
            c.run();
            c.seconds.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            *checksum += b.dst[std::uint64_t(r) % frame] + b.copy[std::uint64_t(r) * 7 % frame];
        }
    }

    const double memcpy_rate = cs[0].bytes_moved / median(cs[0].seconds);
    const std::string best = trel_isa_name(trel_isa_best());
    bool met = true;
    std::printf("\n%dx%d: frame %.1f MB, %d repetitions, medians\n", w, h, frame / 1e6, reps);
    std::printf("  %-8s %-7s %8s %8s %8s\n", "pass", "isa", "ms", "GB/s", "/memcpy");
    for (const candidate &c : cs) {
        double s = median(c.seconds), rate = c.bytes_moved / s;
        bool picked = c.isa == best;
        if (picked && rate < 0.8 * memcpy_rate) met = false;
        std::printf("  %-8s %-7s %8.3f %8.2f %8.2f%s\n", c.pass.c_str(), c.isa.c_str(), s * 1e3,
                    rate / 1e9, rate / memcpy_rate, picked ? "  <- the module's" : "");
    }
    return met;
}

} // namespace

int main(int argc, char **argv) {
    int reps = argc > 1 ? std::atoi(argv[1]) : 41;
    if (reps < 1) reps = 1;
    unsigned checksum = 0;
    bench_size(640, 360, reps * 4, &checksum);
    bool met = bench_size(1920, 1080, reps, &checksum);
    std::printf("\ntarget at 1920x1080 (each pass the module runs >= 0.8 of memcpy): %s\n",
                met ? "met" : "NOT met");
    std::printf("(checksum %u)\n", checksum);
    return 0;
}
