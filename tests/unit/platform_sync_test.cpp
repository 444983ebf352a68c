// Threads, locks, condition variables and the clock of the platform layer. The same file runs
// natively and, built with mingw-w64, under Wine against the Win32 implementation.
//
// A wait that ignores its time-out must fail a test rather than hang it, so every test that
// blocks on the layer has a watchdog: a thread that, after a long grace period, releases what
// the test waits for. The test then sees the wrong answer and fails.
#include "platform/platform.h"
#include "unit/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t watchdog_ms = 10000;

std::int64_t ms_since(clock_type::time_point start) {
    return std::chrono::duration_cast<milliseconds>(clock_type::now() - start).count();
}

// A thread that blocks until released, and records that it ran and ended.
struct gate {
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

unsigned gate_main(void *arg) {
    auto *g = static_cast<gate *>(arg);
    g->started = true;
    while (!g->open)
        std::this_thread::sleep_for(milliseconds(1));
    g->finished = true;
    return 0;
}

// Opens a gate after a delay, unless cancelled first.
struct watchdog {
    gate *target = nullptr;
    trel_cond *cond = nullptr;
    trel_mutex *mutex = nullptr;
    std::atomic<bool> *flag = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
};

unsigned watchdog_main(void *arg) {
    auto *w = static_cast<watchdog *>(arg);
    auto start = clock_type::now();
    while (!w->cancelled && ms_since(start) < watchdog_ms)
        std::this_thread::sleep_for(milliseconds(5));
    if (w->cancelled) return 0;
    w->fired = true;
    if (w->target) w->target->open = true;
    if (w->cond) {
        trel_mutex_lock(w->mutex);
        if (w->flag) *w->flag = true;
        trel_cond_signal(w->cond);
        trel_mutex_unlock(w->mutex);
    }
    return 0;
}

struct watchdog_thread {
    watchdog w;
    trel_thread *thread = nullptr;
    void start() { thread = trel_thread_start(watchdog_main, &w); }
    ~watchdog_thread() {
        w.cancelled = true;
        // The watchdog ends within its 5 ms poll; it must not outlive the objects it points to.
        while (thread && !trel_thread_join(thread, 1000)) {
        }
        trel_thread_close(thread);
    }
};

unsigned store_arg(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(42);
    return 0;
}

} // namespace

TEST(PlatformThread, RunsTheFunctionWithItsArgument) {
    std::atomic<int> seen{0};
    trel_thread *t = trel_thread_start(store_arg, &seen);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(trel_thread_join(t, watchdog_ms));
    EXPECT_EQ(seen.load(), 42);
    // Joining an ended thread again answers at once.
    EXPECT_TRUE(trel_thread_join(t, 0));
    trel_thread_close(t);
}

TEST(PlatformThread, BoundedJoinGivesUpOnARunningThread) {
    gate g;
    trel_thread *t = trel_thread_start(gate_main, &g);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return g.started.load(); }));

    watchdog_thread dog;
    dog.w.target = &g;
    dog.start();
    auto start = clock_type::now();
    bool joined = trel_thread_join(t, 200);
    std::int64_t waited = ms_since(start);
    EXPECT_FALSE(joined) << "the join waited past its time-out for a thread that still ran";
    EXPECT_FALSE(g.finished.load());
    EXPECT_GE(waited, 180) << "the join gave up before its time-out";

    g.open = true;
    EXPECT_TRUE(trel_thread_join(t, watchdog_ms));
    EXPECT_TRUE(g.finished.load());
    trel_thread_close(t);
}

TEST(PlatformThread, ClosedWhileRunningTheThreadGoesOnToItsEnd) {
    gate g;
    trel_thread *t = trel_thread_start(gate_main, &g);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return g.started.load(); }));
    trel_thread_close(t);
    g.open = true;
    EXPECT_TRUE(eventually([&] { return g.finished.load(); }));
}

TEST(PlatformThread, NullHandlesAreHarmless) {
    EXPECT_TRUE(trel_thread_join(nullptr, 0));
    trel_thread_close(nullptr);
}

namespace {

// Read, give up the processor, write back: without exclusion another holder gets in between,
// which the count of holders inside shows even on one processor.
struct counter_job {
    trel_mutex *mutex = nullptr;
    trel_static_lock *lock = nullptr;
    long long value = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ready{0};
    int rounds = 5000;
};

// All three threads start their rounds together, or one may finish before another has begun.
void line_up(counter_job *job) {
    job->ready.fetch_add(1);
    while (job->ready.load() < 3)
        std::this_thread::yield();
}

void exclusive_work(counter_job *job) {
    if (job->inside.fetch_add(1) != 0) job->overlaps.fetch_add(1);
    long long v = job->value;
    std::this_thread::yield();
    job->value = v + 1;
    job->inside.fetch_sub(1);
}

unsigned count_under_mutex(void *arg) {
    auto *job = static_cast<counter_job *>(arg);
    line_up(job);
    for (int i = 0; i < job->rounds; ++i) {
        trel_mutex_lock(job->mutex);
        exclusive_work(job);
        trel_mutex_unlock(job->mutex);
    }
    return 0;
}

unsigned count_under_static_lock(void *arg) {
    auto *job = static_cast<counter_job *>(arg);
    line_up(job);
    for (int i = 0; i < job->rounds; ++i) {
        trel_static_lock_acquire(job->lock);
        exclusive_work(job);
        trel_static_lock_release(job->lock);
    }
    return 0;
}

void run_two(unsigned (*fn)(void *), counter_job *job) {
    trel_thread *a = trel_thread_start(fn, job);
    trel_thread *b = trel_thread_start(fn, job);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    fn(job);
    EXPECT_TRUE(trel_thread_join(a, 60000));
    EXPECT_TRUE(trel_thread_join(b, 60000));
    trel_thread_close(a);
    trel_thread_close(b);
}

// Zero-initialised storage with no init call, as the module's process-wide lock is.
trel_static_lock g_test_static_lock;

} // namespace

TEST(PlatformMutex, ExcludesAndCanBeInitialisedAgain) {
    trel_mutex m;
    for (int life = 0; life < 2; ++life) {
        trel_mutex_init(&m);
        counter_job job;
        job.mutex = &m;
        run_two(count_under_mutex, &job);
        EXPECT_EQ(job.overlaps.load(), 0);
        EXPECT_EQ(job.value, 3LL * job.rounds);
        trel_mutex_destroy(&m);
    }
}

TEST(PlatformStaticLock, TryTakesOnlyAFreeLock) {
    trel_static_lock lock{};
    EXPECT_TRUE(trel_static_lock_try_acquire(&lock));
    EXPECT_FALSE(trel_static_lock_try_acquire(&lock)); // held, by this very thread too
    trel_static_lock_release(&lock);
    EXPECT_TRUE(trel_static_lock_try_acquire(&lock));
    trel_static_lock_release(&lock);
}

TEST(PlatformStaticLock, ExcludesFromZeroInitialisedStorage) {
    counter_job job;
    job.lock = &g_test_static_lock;
    run_two(count_under_static_lock, &job);
    EXPECT_EQ(job.overlaps.load(), 0);
    EXPECT_EQ(job.value, 3LL * job.rounds);
    // Released and ready for the next holder.
    trel_static_lock_acquire(&g_test_static_lock);
    trel_static_lock_release(&g_test_static_lock);
}

namespace {

// A holder keeps a second thread out for as long as it holds the lock, however long that is.
struct hold_job {
    void (*acquire)(void *);
    void (*release)(void *);
    void *lock;
    std::atomic<bool> trying{false};
    std::atomic<bool> got{false};
};

unsigned try_to_take(void *arg) {
    auto *job = static_cast<hold_job *>(arg);
    job->trying = true;
    job->acquire(job->lock);
    job->got = true;
    job->release(job->lock);
    return 0;
}

void holder_keeps_others_out(hold_job *job) {
    job->acquire(job->lock);
    trel_thread *t = trel_thread_start(try_to_take, job);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return job->trying.load(); }));
    // A broken lock lets the other thread in at once; give it ample time to show that.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(job->got.load()) << "a second thread took the lock while it was held";
    job->release(job->lock);
    EXPECT_TRUE(trel_thread_join(t, watchdog_ms));
    trel_thread_close(t);
    EXPECT_TRUE(job->got.load());
}

} // namespace

TEST(PlatformMutex, HolderKeepsOthersOut) {
    trel_mutex m;
    trel_mutex_init(&m);
    hold_job job{[](void *l) { trel_mutex_lock(static_cast<trel_mutex *>(l)); },
                 [](void *l) { trel_mutex_unlock(static_cast<trel_mutex *>(l)); }, &m};
    holder_keeps_others_out(&job);
    trel_mutex_destroy(&m);
}

TEST(PlatformStaticLock, HolderKeepsOthersOut) {
    static trel_static_lock lock;
    hold_job job{[](void *l) { trel_static_lock_acquire(static_cast<trel_static_lock *>(l)); },
                 [](void *l) { trel_static_lock_release(static_cast<trel_static_lock *>(l)); },
                 &lock};
    holder_keeps_others_out(&job);
}

namespace {

struct cond_fixture {
    trel_mutex m;
    trel_cond c;
    std::atomic<bool> flag{false};
    cond_fixture() {
        trel_mutex_init(&m);
        trel_cond_init(&c);
    }
    ~cond_fixture() {
        trel_cond_destroy(&c);
        trel_mutex_destroy(&m);
    }
};

struct waiter {
    cond_fixture *f;
    bool timed;
    std::atomic<bool> waiting{false};
    std::atomic<bool> woke{false};
    bool result = false;
};

// Waits for the flag, with the mutex held as a condition variable requires.
unsigned wait_for_flag(void *arg) {
    auto *w = static_cast<waiter *>(arg);
    trel_mutex_lock(&w->f->m);
    w->waiting = true;
    bool result = true;
    while (!w->f->flag) {
        if (w->timed)
            result = trel_cond_wait_ms(&w->f->c, &w->f->m, 2 * watchdog_ms);
        else
            trel_cond_wait(&w->f->c, &w->f->m);
    }
    w->result = result;
    w->woke = true;
    trel_mutex_unlock(&w->f->m);
    return 0;
}

void signal_waiter(bool timed) {
    cond_fixture f;
    waiter w{&f, timed};
    trel_thread *t = trel_thread_start(wait_for_flag, &w);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return w.waiting.load(); }));
    // Taking the mutex succeeds only once the waiter has released it inside its wait.
    trel_mutex_lock(&f.m);
    f.flag = true;
    trel_cond_signal(&f.c);
    trel_mutex_unlock(&f.m);
    EXPECT_TRUE(trel_thread_join(t, 2 * watchdog_ms));
    trel_thread_close(t);
    EXPECT_TRUE(w.woke.load());
    if (timed) {
        EXPECT_TRUE(w.result) << "a signalled wait reported a time-out";
    }
}

} // namespace

TEST(PlatformCond, SignalWakesAWaiter) {
    signal_waiter(false);
}

TEST(PlatformCond, SignalWakesATimedWaiterWithTrue) {
    signal_waiter(true);
}

// Nobody signals: the wait must end by itself, answer false, and not end early. Spurious
// wake-ups answer true and are waited out again.
TEST(PlatformCond, TimedWaitEndsAtItsTimeOut) {
    cond_fixture f;
    watchdog_thread dog;
    dog.w.cond = &f.c;
    dog.w.mutex = &f.m;
    dog.w.flag = &f.flag;
    dog.start();

    const std::int64_t timeout_ms = 200;
    trel_mutex_lock(&f.m);
    auto start = clock_type::now();
    bool signalled = true;
    std::int64_t waited = 0;
    while (signalled && !f.flag && waited < timeout_ms) {
        signalled = trel_cond_wait_ms(&f.c, &f.m, static_cast<std::uint32_t>(timeout_ms - waited));
        waited = ms_since(start);
    }
    trel_mutex_unlock(&f.m);
    EXPECT_FALSE(signalled) << "the wait never reported its time-out";
    EXPECT_FALSE(dog.w.fired.load()) << "the wait went on until the watchdog signalled it";
    EXPECT_GE(waited, timeout_ms - 20) << "the wait ended before its time-out";
}

TEST(PlatformCond, ZeroTimeOutAnswersAtOnce) {
    cond_fixture f;
    watchdog_thread dog;
    dog.w.cond = &f.c;
    dog.w.mutex = &f.m;
    dog.w.flag = &f.flag;
    dog.start();
    trel_mutex_lock(&f.m);
    bool signalled = trel_cond_wait_ms(&f.c, &f.m, 0);
    trel_mutex_unlock(&f.m);
    EXPECT_FALSE(dog.w.fired.load());
    EXPECT_FALSE(signalled && !f.flag) << "a zero time-out reported a signal nobody sent";
}

TEST(PlatformClock, IsMonotonicAndCountsNanoseconds) {
    std::int64_t previous = trel_clock_ns();
    ASSERT_GT(previous, 0);
    for (int i = 0; i < 100000; ++i) {
        std::int64_t now = trel_clock_ns();
        ASSERT_GE(now, previous);
        previous = now;
    }

    // The layer's clock brackets an interval that the standard library measures too, so its
    // span can only be longer; the upper bound only catches a wrong unit.
    std::int64_t t0 = trel_clock_ns();
    auto c0 = clock_type::now();
    std::this_thread::sleep_for(milliseconds(200));
    auto c1 = clock_type::now();
    std::int64_t t1 = trel_clock_ns();
    auto inner = std::chrono::duration_cast<std::chrono::nanoseconds>(c1 - c0).count();
    EXPECT_GE(t1 - t0, inner - 1000000);
    EXPECT_LE(t1 - t0, 2 * inner + 50000000);
}

// ---------------------------------------------------------------------------------------------
// The same primitives through a second harness: threads that pass a gate guarded by the layer's
// own mutex and condition variable, bounded by long time-outs rather than a watchdog, with the
// thread count read from /proc where there is one.
// ---------------------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t ns_per_ms = 1000000;

// Threads of this process, or -1 where /proc cannot tell them.
long thread_count() {
#ifdef _WIN32
    // Under Wine /proc is the host's, and counts Wine's own threads as well.
    return -1;
#endif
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
    std::int64_t deadline = trel_clock_ns() + 60000 * ns_per_ms;
    while (thread_count() != threads) {
        if (trel_clock_ns() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A flag guarded by a mutex with a condition variable: the threads of the tests block on it.
struct pass_gate {
    trel_mutex mu;
    trel_cond cv;
    bool open = false;
    int entered = 0;
    int left = 0;

    pass_gate() {
        trel_mutex_init(&mu);
        trel_cond_init(&cv);
    }
    ~pass_gate() {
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
        auto *g = static_cast<pass_gate *>(p);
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
// Threads
// ---------------------------------------------------------------------------------------------

TEST(PlatformThread, BoundedJoinTimesOutThenSucceedsOnceTheThreadEnds) {
    pass_gate g;
    trel_thread *t = trel_thread_start(pass_gate::pass, &g);
    ASSERT_NE(t, nullptr);

    std::int64_t t0 = trel_clock_ns();
    EXPECT_FALSE(trel_thread_join(t, 50));
    EXPECT_GE(trel_clock_ns() - t0, 50 * ns_per_ms);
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
    pass_gate g;
    trel_thread *running = trel_thread_start(pass_gate::pass, &g);
    ASSERT_NE(running, nullptr);
    trel_thread_close(
        running); // blocked on the pass_gate: nothing may wait for it or free its record

    // Threads that end at once, racing their own end against join and close.
    pass_gate open;
    open.release();
    for (int i = 0; i < 50; ++i) {
        trel_thread *t = trel_thread_start(pass_gate::pass, &open);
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
    pass_gate g;
    // 1250 ns_per_ms crosses a whole second: the deadline's nanoseconds must carry into seconds.
    for (std::uint32_t timeout : {0u, 1u, 100u, 1250u}) {
        trel_mutex_lock(&g.mu);
        std::int64_t t0 = trel_clock_ns();
        bool woken = trel_cond_wait_ms(&g.cv, &g.mu, timeout);
        std::int64_t took = trel_clock_ns() - t0;
        trel_mutex_unlock(&g.mu);
        EXPECT_FALSE(woken) << timeout << " ns_per_ms";
        EXPECT_GE(took, std::int64_t(timeout) * ns_per_ms) << timeout << " ns_per_ms";
        // Far above any scheduling delay, far below a time unit mistaken for a larger one.
        EXPECT_LT(took, std::int64_t(timeout) * ns_per_ms + 30000 * ns_per_ms)
            << timeout << " ns_per_ms";
    }
}

TEST(PlatformCond, SignalEndsWaitsEarly) {
    pass_gate g;
    // The waiter holds the mutex from before the thread starts until it waits, so the thread's
    // signal cannot come before the wait.
    trel_mutex_lock(&g.mu);
    trel_thread *t = trel_thread_start(pass_gate::pass, &g);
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
    EXPECT_LT(trel_clock_ns() - t0, 300000 * ns_per_ms); // nowhere near the 600 s time-outs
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
    pass_gate start;
    long counter = 0;
    void (*acquire)(contention *);
    void (*release)(contention *);
    trel_mutex mutex;

    static unsigned run(void *p) {
        auto *c = static_cast<contention *>(p);
        pass_gate::pass(&c->start); // all start together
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
    EXPECT_GE(trel_clock_ns() - t0, 20 * ns_per_ms);
}
