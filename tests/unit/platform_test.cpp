// The POSIX platform layer against the real system: the fake libmpv and the installed libmpv as
// libraries, real threads, and the monotonic clock.
#include "platform/platform.h"
#include "mpvlib/mpvlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t ms = 1000000; // nanoseconds

using api_version_fn = unsigned long (*)();

// Whether the file is mapped into this process, or false where /proc cannot tell.
bool mapped(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    std::string real = fs::canonical(path).string(), line;
    while (std::getline(maps, line))
        if (line.size() >= real.size() &&
            line.compare(line.size() - real.size(), real.size(), real) == 0)
            return true;
    return false;
}

// Threads of this process, or -1 where /proc cannot tell.
long thread_count() {
    std::error_code ec;
    fs::directory_iterator it("/proc/self/task", ec);
    if (ec) return -1;
    long n = 0;
    for (; it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Polls until the process is back to `threads` threads; false after a generous minute.
bool threads_back_to(long threads) {
    std::int64_t deadline = trel_clock_ns() + 60000 * ms;
    while (thread_count() != threads) {
        if (trel_clock_ns() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A flag guarded by a mutex with a condition variable: the threads of the tests block on it.
struct gate {
    trel_mutex mu;
    trel_cond cv;
    bool open = false;
    int entered = 0;
    int left = 0;

    gate() {
        trel_mutex_init(&mu);
        trel_cond_init(&cv);
    }
    ~gate() {
        trel_cond_destroy(&cv);
        trel_mutex_destroy(&mu);
    }
    void release() {
        trel_mutex_lock(&mu);
        open = true;
        trel_cond_signal(&cv);
        trel_mutex_unlock(&mu);
    }
    int left_count() {
        trel_mutex_lock(&mu);
        int n = left;
        trel_mutex_unlock(&mu);
        return n;
    }
    // Thread body: wait until released. Several waiters pass on the wake-up one by one.
    static unsigned pass(void *p) {
        auto *g = static_cast<gate *>(p);
        trel_mutex_lock(&g->mu);
        ++g->entered;
        trel_cond_signal(&g->cv); // for a side that waits to see the thread arrive
        while (!g->open)
            trel_cond_wait(&g->cv, &g->mu);
        ++g->left;
        trel_cond_signal(&g->cv);
        trel_mutex_unlock(&g->mu);
        return 0;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------------------------

TEST(PlatformLibrary, OpensByPathResolvesAndReleases) {
    void *lib = trel_lib_open_path(TREL_TEST_FAKE_PATH);
    ASSERT_NE(lib, nullptr);
    auto version = reinterpret_cast<api_version_fn>(trel_lib_symbol(lib, "mpv_client_api_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x200FAul); // the fake's own answer: this is the file that was loaded
    EXPECT_EQ(trel_lib_symbol(lib, "mpv_no_such_entry_point"), nullptr);
    EXPECT_TRUE(mapped(TREL_TEST_FAKE_PATH));
    trel_lib_close(lib);
    EXPECT_FALSE(mapped(TREL_TEST_FAKE_PATH));
}

TEST(PlatformLibrary, OpensByNameFromTheStandardLocations) {
    // The first of the loader's candidates is the platform's bare name of the installed libmpv.
    void *lib = trel_lib_open_name(trel_mpv_candidates[0]);
    ASSERT_NE(lib, nullptr) << trel_mpv_candidates[0];
    auto version = reinterpret_cast<api_version_fn>(trel_lib_symbol(lib, "mpv_client_api_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version() >> 16, 2ul);
    // Left open, as the module leaves it: unloading libmpv here would make what its
    // dependencies allocated while loading look leaked to the sanitizer build's leak check.
}

TEST(PlatformLibrary, FailuresAnswerNull) {
    EXPECT_EQ(trel_lib_open_path("/nonexistent-trel-dir/libmpv.so.2"), nullptr);
    EXPECT_EQ(trel_lib_open_name("libtrel-no-such-library-anywhere.so"), nullptr);
    // A file that exists but is no library.
    std::string not_a_library = (fs::temp_directory_path() / "trel-platform-not-a-library.so");
    std::ofstream(not_a_library) << "not a library\n";
    EXPECT_EQ(trel_lib_open_path(not_a_library.c_str()), nullptr);
    fs::remove(not_a_library);
    EXPECT_EQ(trel_lib_symbol(nullptr, "mpv_create"), nullptr);
    trel_lib_close(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The module's own path: the test program links the platform layer, so its path is this program's.
// ---------------------------------------------------------------------------------------------

TEST(PlatformModulePath, IsThisProgramsFile) {
    char buf[4096];
    std::size_t n = trel_module_path(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof buf);
    EXPECT_EQ(std::strlen(buf), n);
    ASSERT_TRUE(fs::exists(buf)) << buf;
    if (fs::exists("/proc/self/exe")) {
        EXPECT_TRUE(fs::equivalent(buf, "/proc/self/exe")) << buf;
    }
}

TEST(PlatformModulePath, ACountEqualToTheCapacityMeansTruncated) {
    char full[4096];
    std::size_t n = trel_module_path(full, sizeof full);
    ASSERT_GT(n, 2u);
    ASSERT_LT(n, sizeof full);

    struct row {
        std::size_t cap, count;
    } rows[] = {
        {1, 1},     // room for the NUL alone
        {8, 8},     // a small buffer
        {n, n},     // every byte but the NUL fits: still truncated
        {n + 1, n}, // exactly fits
        {n + 100, n},
    };
    for (const row &r : rows) {
        std::vector<char> buf(r.cap + 1, 'x'); // one guard byte past the capacity
        EXPECT_EQ(trel_module_path(buf.data(), r.cap), r.count) << "capacity " << r.cap;
        std::size_t kept = r.count == r.cap ? r.cap - 1 : r.count;
        EXPECT_EQ(std::string(buf.data(), kept), std::string(full, kept)) << "capacity " << r.cap;
        EXPECT_EQ(buf[kept], '\0') << "capacity " << r.cap;
        EXPECT_EQ(buf[r.cap], 'x') << "wrote past capacity " << r.cap;
    }

    char untouched = 'x';
    EXPECT_EQ(trel_module_path(&untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(trel_module_path(nullptr, 16), 0u);
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

TEST(PlatformThread, BoundedJoinTimesOutThenSucceedsOnceTheThreadEnds) {
    gate g;
    trel_thread *t = trel_thread_start(gate::pass, &g);
    ASSERT_NE(t, nullptr);

    std::int64_t t0 = trel_clock_ns();
    EXPECT_FALSE(trel_thread_join(t, 50));
    EXPECT_GE(trel_clock_ns() - t0, 50 * ms);
    EXPECT_FALSE(trel_thread_join(t, 0));

    g.release();
    EXPECT_TRUE(trel_thread_join(t, 60000));
    EXPECT_EQ(g.left_count(), 1); // the thread ran its function with the argument it was given
    EXPECT_TRUE(trel_thread_join(t, 0)); // a second join of an ended thread answers at once
    trel_thread_close(t);
    trel_thread_close(nullptr);
}

TEST(PlatformThread, ClosingWhileRunningLeavesTheThreadToEndAndCleanUp) {
    long before = thread_count();
    gate g;
    trel_thread *running = trel_thread_start(gate::pass, &g);
    ASSERT_NE(running, nullptr);
    trel_thread_close(running); // blocked on the gate: nothing may wait for it or free its record

    // Threads that end at once, racing their own end against join and close.
    gate open;
    open.release();
    for (int i = 0; i < 50; ++i) {
        trel_thread *t = trel_thread_start(gate::pass, &open);
        ASSERT_NE(t, nullptr);
        if (i % 2) {
            EXPECT_TRUE(trel_thread_join(t, 60000));
        }
        trel_thread_close(t);
    }

    g.release();
    // The gates outlive every thread: the threads are gone when the count is back.
    if (before < 0) GTEST_SKIP() << "no /proc/self/task to count threads";
    EXPECT_TRUE(threads_back_to(before));
    EXPECT_EQ(g.left_count(), 1);
    EXPECT_EQ(open.left_count(), 50);
}

// ---------------------------------------------------------------------------------------------
// Mutex and condition variable
// ---------------------------------------------------------------------------------------------

TEST(PlatformCond, TimedWaitTimesOutAfterItsTime) {
    gate g;
    // 1250 ms crosses a whole second: the deadline's nanoseconds must carry into seconds.
    for (std::uint32_t timeout : {0u, 1u, 100u, 1250u}) {
        trel_mutex_lock(&g.mu);
        std::int64_t t0 = trel_clock_ns();
        bool woken = trel_cond_wait_ms(&g.cv, &g.mu, timeout);
        std::int64_t took = trel_clock_ns() - t0;
        trel_mutex_unlock(&g.mu);
        EXPECT_FALSE(woken) << timeout << " ms";
        EXPECT_GE(took, std::int64_t(timeout) * ms) << timeout << " ms";
        // Far above any scheduling delay, far below a time unit mistaken for a larger one.
        EXPECT_LT(took, std::int64_t(timeout) * ms + 30000 * ms) << timeout << " ms";
    }
}

TEST(PlatformCond, SignalEndsWaitsEarly) {
    gate g;
    // The waiter holds the mutex from before the thread starts until it waits, so the thread's
    // signal cannot come before the wait.
    trel_mutex_lock(&g.mu);
    trel_thread *t = trel_thread_start(gate::pass, &g);
    ASSERT_NE(t, nullptr);
    std::int64_t t0 = trel_clock_ns();
    bool woken = true;
    while (g.entered == 0 && woken)
        woken = trel_cond_wait_ms(&g.cv, &g.mu, 600000);
    EXPECT_TRUE(woken);
    EXPECT_EQ(g.entered, 1);

    // Now the other way round: the thread waits without a time-out, this side signals.
    g.open = true;
    trel_cond_signal(&g.cv);
    while (g.left == 0 && woken)
        woken = trel_cond_wait_ms(&g.cv, &g.mu, 600000);
    trel_mutex_unlock(&g.mu);
    EXPECT_TRUE(woken);
    EXPECT_LT(trel_clock_ns() - t0, 300000 * ms); // nowhere near the 600 s time-outs
    EXPECT_TRUE(trel_thread_join(t, 60000));
    trel_thread_close(t);
}

TEST(PlatformMutex, ReinitialisedAfterDestroy) {
    trel_mutex m;
    trel_cond c;
    for (int round = 0; round < 2; ++round) {
        trel_mutex_init(&m);
        trel_cond_init(&c);
        trel_mutex_lock(&m);
        EXPECT_FALSE(trel_cond_wait_ms(&c, &m, 1));
        trel_mutex_unlock(&m);
        trel_cond_destroy(&c);
        trel_mutex_destroy(&m);
    }
}

// ---------------------------------------------------------------------------------------------
// Exclusive locks under contention: a plain counter incremented under the lock ends exact.
// ---------------------------------------------------------------------------------------------

namespace {

trel_static_lock g_static_lock; // zero-initialised, never set up: as the module's own statics

constexpr int contenders = 4;
constexpr long rounds = 100000;

struct contention {
    gate start;
    long counter = 0;
    void (*acquire)(contention *);
    void (*release)(contention *);
    trel_mutex mutex;

    static unsigned run(void *p) {
        auto *c = static_cast<contention *>(p);
        gate::pass(&c->start); // all start together
        for (long i = 0; i < rounds; ++i) {
            c->acquire(c);
            long v = c->counter;
            c->counter = v + 1;
            c->release(c);
        }
        return 0;
    }

    long go() {
        trel_thread *threads[contenders];
        for (auto &t : threads) {
            t = trel_thread_start(run, this);
            if (!t) return -1;
        }
        start.release();
        for (auto &t : threads) {
            if (!trel_thread_join(t, 600000)) return -2;
            trel_thread_close(t);
        }
        return counter;
    }
};

} // namespace

TEST(PlatformStaticLock, ZeroInitialisedStaticIsExclusive) {
    ASSERT_EQ(g_static_lock.opaque, nullptr);
    contention c;
    c.acquire = [](contention *) { trel_static_lock_acquire(&g_static_lock); };
    c.release = [](contention *) { trel_static_lock_release(&g_static_lock); };
    EXPECT_EQ(c.go(), contenders * rounds);
    EXPECT_EQ(g_static_lock.opaque, nullptr); // unlocked means zero again
}

TEST(PlatformMutex, IsExclusive) {
    contention c;
    trel_mutex_init(&c.mutex);
    c.acquire = [](contention *self) { trel_mutex_lock(&self->mutex); };
    c.release = [](contention *self) { trel_mutex_unlock(&self->mutex); };
    EXPECT_EQ(c.go(), contenders * rounds);
    trel_mutex_destroy(&c.mutex);
}

// ---------------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------------

TEST(PlatformClock, MonotonicAndAdvancesAcrossASleep) {
    std::int64_t prev = trel_clock_ns();
    EXPECT_GT(prev, 0);
    for (int i = 0; i < 100000; ++i) {
        std::int64_t now = trel_clock_ns();
        ASSERT_GE(now, prev);
        prev = now;
    }
    std::int64_t t0 = trel_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(trel_clock_ns() - t0, 20 * ms);
}
