// Why an async-take call took long: the pipeline runs as the module runs it
// (trel_mpv_async_start, the player's own update callback) while this thread takes every
// millisecond, and each call that lasts over 0.1 ms is classed by the thread's context switches
// during it: a voluntary switch means it slept (waited for the lock), an involuntary one that
// the system preempted it. Linux (per-thread resource usage).
//
// Usage: trel_bench_take_probe WIDTH HEIGHT SECONDS DIR
// Prints: take-probe WIDTHxHEIGHT CALLS MEDIAN_MS MAX_MS LONG_CALLS BLOCKED PREEMPTED FILES_PER_S
#include "async/async.h"
#include "bench_player.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT SECONDS DIR\n", argv[0]);
        return 2;
    }
    int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::string prefix = std::string(argv[4]) + "/probe";
    trel_mpv_player *p = bench::start_player(width, height, trel_mpv_on_render_update, nullptr);
    if (!p || !trel_mpv_async_start(p, prefix.c_str(), width, height, 0)) {
        std::fprintf(stderr, "no pipeline\n");
        return 1;
    }
    bench::play(p, width, height);

    using clock = std::chrono::steady_clock;
    int slot = -1;
    std::uint64_t first = 0, count = 0;
    auto give_up = clock::now() + std::chrono::seconds(30);
    while (!trel_mpv_async_take(p, &slot, &first)) {
        if (clock::now() > give_up) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    count = first;
    std::vector<double> ms;
    int long_calls = 0, blocked = 0, preempted = 0;
    auto start = clock::now();
    while (std::chrono::duration<double>(clock::now() - start).count() < seconds) {
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        auto a = clock::now();
        std::uint64_t c = 0;
        if (trel_mpv_async_take(p, &slot, &c)) count = c;
        auto b = clock::now();
        getrusage(RUSAGE_THREAD, &after);
        double d = std::chrono::duration<double, std::milli>(b - a).count();
        ms.push_back(d);
        if (d > 0.1) {
            ++long_calls;
            blocked += after.ru_nvcsw > before.ru_nvcsw;
            preempted += after.ru_nivcsw > before.ru_nivcsw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    std::printf("take-probe %dx%d %zu %.4f %.4f %d %d %d %.1f\n", width, height, ms.size(),
                ms[ms.size() / 2], ms.back(), long_calls, blocked, preempted,
                (count - first) / elapsed);
    trel_mpv_teardown(p);
    trel_mpv_drop_ref(p);
    return 0;
}
