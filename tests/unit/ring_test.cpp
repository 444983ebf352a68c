// The background pipeline's ring and pacing rules: first the pure bookkeeping, then the worker
// loop itself, run on its own thread against the fake libmpv with a clock and a pacing wait that
// the test moves by hand.
#include "async/async.h"
#include "lifecycle/lifecycle.h"
#include "mpvlib/mpvlib.h"
#include "unit/support/eventually.h"
#include "unit/support/fake.h"
#include "unit/support/tiff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// --- Pure rules -------------------------------------------------------------------------------

// Replays the worker's slot choice for n frames with no take in between.
static std::vector<int> slots_written(int n, int next, int shown, int prev_shown, int ready) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        int slot = trel_ring_choose_slot(next, shown, prev_shown, ready);
        out.push_back(slot);
        ready = slot;
        next = (slot + 1) % trel_ring_slots;
    }
    return out;
}

TEST(Ring, SlotOrderWithoutTakeWrapsToZero) {
    EXPECT_EQ(slots_written(13, 0, -1, -1, -1),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}));
}

TEST(Ring, SlotShownLastIsSkipped) {
    // A take returned slot 0 (now shown_slot) and no take follows.
    EXPECT_EQ(slots_written(12, 1, 0, -1, 0),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
}

TEST(Ring, NoneOfTheThreeExcludedSlotsIsChosen) {
    struct row {
        int next, shown, prev_shown, ready, want;
    } rows[] = {
        {0, -1, -1, -1, 0}, {0, 0, -1, -1, 1}, {0, 0, 1, 2, 3},    {5, 5, 6, 7, 8},
        {11, 11, 0, 1, 2},  {11, 0, 1, 2, 11}, {10, 10, 11, 0, 1}, {3, 7, 8, 3, 4},
    };
    for (const row &r : rows)
        EXPECT_EQ(trel_ring_choose_slot(r.next, r.shown, r.prev_shown, r.ready), r.want)
            << "next " << r.next << " excluding " << r.shown << ", " << r.prev_shown << ", "
            << r.ready;
}

TEST(Ring, DirectoryIsThePrefixUpToItsLastSlash) {
    struct {
        const char *prefix;
        std::size_t cap;
        const char *dir; // nullptr: none
    } cases[] = {
        {"/run/user/0/trel-video-mpv-1-2-abc/frame", 64, "/run/user/0/trel-video-mpv-1-2-abc"},
        {"C:/Users/u/AppData/Local/Temp/r/frame", 64, "C:/Users/u/AppData/Local/Temp/r"},
        {"/frame", 64, nullptr},     // the root is never a ring's own
        {"frame", 64, nullptr},      // no directory named
        {"/tmp/r/frame", 6, nullptr} // does not fit: nothing
    };
    for (const auto &c : cases) {
        char buf[64] = "unchanged";
        bool ok = trel_ring_directory(buf, c.cap, c.prefix);
        if (c.dir && std::strlen(c.dir) < c.cap) {
            EXPECT_TRUE(ok) << c.prefix;
            EXPECT_STREQ(buf, c.dir) << c.prefix;
        } else {
            EXPECT_FALSE(ok) << c.prefix;
        }
    }
}

TEST(Pacing, IntervalFromFramesPerSecond) {
    struct row {
        std::int64_t fps, interval_ns;
    } rows[] = {{30, 33333333}, {120, 8333333}, {1, 1000000000}, {60, 16666666},
                {0, 0},         {121, 0},       {-5, 0},         {1000000, 0}};
    for (const row &r : rows)
        EXPECT_EQ(trel_pacing_interval_ns(r.fps), r.interval_ns) << r.fps;
}

TEST(Pacing, OneWaitRoundedUpAndCapped) {
    const std::int64_t interval = 500000000, last = 7000000000;
    struct row {
        std::int64_t remaining_ns;
        std::uint32_t wait_ms;
    } rows[] = {
        {1000000, 0},                                       // exactly 1 ms left: render at once
        {1000001, 2},                                       // 1 ms + 1 ns: wait, rounded up
        {999999, 0},      {0, 0},           {-40000000, 0}, // overdue
        {2000000, 2},     {2000001, 3},     {50000000, 50},
        {99999999, 100},  {100000000, 100}, {100000001, 100}, // capped at 100 ms
        {490000000, 100},
    };
    for (const row &r : rows)
        EXPECT_EQ(trel_pacing_wait_ms(interval, last, last + interval - r.remaining_ns), r.wait_ms)
            << "remaining " << r.remaining_ns << " ns";
}

TEST(Pacing, FirstFrameAndNoIntervalAreNeverPaced) {
    EXPECT_EQ(trel_pacing_wait_ms(33333333, 0, 1), 0u); // no finished frame yet
    EXPECT_EQ(trel_pacing_wait_ms(0, 1000, 1001), 0u);  // no pacing
    EXPECT_EQ(trel_pacing_wait_ms(-1, 1000, 1001), 0u);
}

// --- The worker loop against the fake libmpv -------------------------------------------------

namespace {

// The fake libmpv's controls for programs that are not Emacs.
// A clock that moves only when told to, and a pacing wait that either runs out at once (and
// moves the clock by its length) or, when blocking, lasts until the first signal of wake.
struct hand_clock {
    std::atomic<std::int64_t> now{1000000000};
    std::atomic<bool> block{false};
    std::atomic<bool> waiting{false};
    std::vector<std::uint32_t> waits; // under the player's lock

    static std::int64_t read(void *self) { return static_cast<hand_clock *>(self)->now.load(); }
    static void wait(void *self, trel_cond *wake, trel_mutex *lock, std::uint32_t ms) {
        auto *c = static_cast<hand_clock *>(self);
        c->waits.push_back(ms);
        if (c->block) {
            c->waiting = true;
            trel_cond_wait(wake, lock);
            c->waiting = false;
        } else {
            c->now += std::int64_t(ms) * 1000000;
        }
    }
    trel_worker_hooks hooks() { return {read, wait, this}; }
};

// What the worker has published, read under the lock.
struct ring_state {
    int ready_slot, next_slot, shown_slot, prev_shown_slot;
    std::uint64_t frames_done;
    std::int64_t last_frame_ns;
    std::vector<std::uint32_t> waits;
};

class Pipeline : public ::testing::Test {
  protected:
    fake_controls fake{};
    trel_mpv_player *p = nullptr;
    hand_clock clock;
    fs::path dir;

    void SetUp() override {
        if (!load_fake(&fake)) GTEST_SKIP() << "another libmpv is loaded in this process";
        fake.reset();
        std::random_device rd;
        dir = fs::temp_directory_path() / ("trel-ring-" + std::to_string(rd()));
        fs::create_directories(dir);
        p = new_player();
        ASSERT_NE(p, nullptr);
    }

    void TearDown() override {
        if (p) trel_mpv_finalize(p);
        if (!dir.empty()) fs::remove_all(dir);
    }

    // An open player with its own software render context and the update callback installed,
    // as the create primitive makes it.
    static trel_mpv_player *new_player() {
        mpv_handle *core = g_mpv.mpv_create();
        if (!core) return nullptr;
        trel_mpv_player *pl = trel_mpv_player_new(core);
        char api[] = "sw";
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        g_mpv.mpv_render_context_create(&pl->render_ctx, core, params);
        g_mpv.mpv_render_context_set_update_callback(pl->render_ctx, trel_mpv_on_render_update, pl);
        return pl;
    }

    std::string prefix() const { return (dir / "clip").string(); }
    fs::path slot_file(int slot) const { return dir / ("clip-" + std::to_string(slot) + ".tif"); }

    bool start(std::int64_t fps = 0, std::int64_t w = 16, std::int64_t h = 8) {
        return trel_mpv_async_start(p, prefix().c_str(), w, h, fps, clock.hooks());
    }

    // libmpv announces a new frame from one of its own threads.
    void fire() { ASSERT_TRUE(fake.fire(p->render_ctx, 1, 1)); }

    ring_state state() {
        trel_mutex_lock(&p->pipeline.lock);
        ring_state s{p->pipeline.ready_slot,
                     p->pipeline.next_slot,
                     p->pipeline.shown_slot,
                     p->pipeline.prev_shown_slot,
                     p->pipeline.frames_done,
                     p->pipeline.last_frame_ns,
                     clock.waits};
        trel_mutex_unlock(&p->pipeline.lock);
        return s;
    }

    // Announces a frame and waits until the worker has published it.
    ring_state frame() {
        std::uint64_t before = state().frames_done;
        fire();
        EXPECT_TRUE(eventually([&] { return state().frames_done == before + 1; }));
        return state();
    }

    // Announces a frame and waits until its job has gone past the render call (the next render
    // call can only start once the previous job has ended, published or not).
    void frame_rendered() {
        long long before = fake.count("render");
        fire();
        EXPECT_TRUE(eventually([&] { return fake.count("render") == before + 1; }));
    }
};

} // namespace

TEST_F(Pipeline, SlotOrderWithoutTakeThroughFiles) {
    ASSERT_TRUE(start());
    std::vector<int> order;
    for (int i = 0; i < 13; ++i)
        order.push_back(frame().ready_slot);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}));
    for (int slot = 0; slot < trel_ring_slots; ++slot) {
        tiff_file t = read_tiff(slot_file(slot));
        EXPECT_TRUE(t.whole && t.width == 16 && t.height == 8) << slot;
    }
    EXPECT_EQ(fake.count("render"), 13);
}

TEST_F(Pipeline, SlotTakenLastIsNotRewritten) {
    ASSERT_TRUE(start());
    frame();
    int slot = -1;
    std::uint64_t count = 0;
    ASSERT_TRUE(trel_mpv_async_take(p, &slot, &count));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(count, 1u);
    std::vector<int> order;
    for (int i = 0; i < 12; ++i)
        order.push_back(frame().ready_slot);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
}

TEST_F(Pipeline, TakeHandsOutEachNewestFileOnce) {
    ASSERT_TRUE(start());
    int slot = -1;
    std::uint64_t count = 0;
    EXPECT_FALSE(trel_mpv_async_take(p, &slot, &count)) << "no file yet";
    frame();
    frame();
    ASSERT_TRUE(trel_mpv_async_take(p, &slot, &count));
    EXPECT_EQ(slot, 1) << "the newer of two unseen frames";
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(trel_mpv_async_take(p, &slot, &count)) << "nothing new since the last take";
    frame();
    ASSERT_TRUE(trel_mpv_async_take(p, &slot, &count));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(count, 3u);
    ring_state s = state();
    EXPECT_EQ(s.shown_slot, 2);
    EXPECT_EQ(s.prev_shown_slot, 1);
    // Slot 0 was overtaken before any take and is free again; 1 and 2 stay untouched.
    EXPECT_EQ(frame().ready_slot, 3);
}

TEST_F(Pipeline, NoNewFrameLeavesTheChosenSlotUnwritten) {
    ASSERT_TRUE(start());
    fake.set("update-flags", 0);
    long long updates = fake.count("render-update");
    fire();
    ASSERT_TRUE(eventually([&] { return fake.count("render-update") == updates + 1; }));
    fake.set("update-flags", MPV_RENDER_UPDATE_FRAME);
    ring_state s = frame();
    EXPECT_EQ(s.ready_slot, 1) << "the search moved past slot 0";
    EXPECT_EQ(s.frames_done, 1u);
    EXPECT_EQ(fake.count("render"), 1);
    EXPECT_FALSE(fs::exists(slot_file(0)));
}

TEST_F(Pipeline, ResizeRendersAtOnceWithoutNewFrameOrPacing) {
    ASSERT_TRUE(start(2));
    frame();
    fake.set("update-flags", 0); // paused: libmpv has nothing new
    clock.now += 10000000;       // 490 ms before the next frame would be due
    ASSERT_TRUE(trel_mpv_async_resize(p, 32, 24));
    ASSERT_TRUE(eventually([&] { return state().frames_done == 2; }));
    EXPECT_TRUE(state().waits.empty());
    tiff_file t = read_tiff(slot_file(1));
    EXPECT_TRUE(t.whole && t.width == 32 && t.height == 24);
    // The same size again still forces a frame.
    ASSERT_TRUE(trel_mpv_async_resize(p, 32, 24));
    ASSERT_TRUE(eventually([&] { return state().frames_done == 3; }));
    EXPECT_FALSE(trel_mpv_async_resize(p, 0, 24));
    EXPECT_FALSE(trel_mpv_async_resize(p, 32, 8193));
    trel_mutex_lock(&p->pipeline.lock);
    EXPECT_EQ(p->pipeline.width, 32);
    EXPECT_EQ(p->pipeline.height, 24);
    trel_mutex_unlock(&p->pipeline.lock);
}

TEST_F(Pipeline, PacingWaitsOnceAtMost100Ms) {
    ASSERT_TRUE(start(2)); // 500 ms between frame starts
    ring_state first = frame();
    EXPECT_TRUE(first.waits.empty()) << "the first frame is never paced";
    EXPECT_EQ(first.last_frame_ns, 1000000000);

    struct row {
        std::int64_t remaining_ns;
        std::vector<std::uint32_t> waits;
    } rows[] = {
        {1000000, {}}, {1000001, {2}},  {490000000, {100}}, // one wait, not 490 ms
        {0, {}},       {-30000000, {}}, {50000000, {50}},   {100000001, {100}},
    };
    for (const row &r : rows) {
        ring_state before = state();
        clock.now = before.last_frame_ns + 500000000 - r.remaining_ns;
        trel_mutex_lock(&p->pipeline.lock);
        clock.waits.clear();
        trel_mutex_unlock(&p->pipeline.lock);
        ring_state after = frame();
        EXPECT_EQ(after.waits, r.waits) << "remaining " << r.remaining_ns;
        // The frame's start is read after the wait.
        EXPECT_EQ(after.last_frame_ns, clock.now.load()) << "remaining " << r.remaining_ns;
    }
}

TEST_F(Pipeline, SignalDuringPacingWaitEndsIt) {
    ASSERT_TRUE(start(2));
    frame();
    clock.block = true;

    // A new frame.
    clock.now += 10000000;
    fire();
    ASSERT_TRUE(eventually([&] { return clock.waiting.load(); }));
    fire();
    ASSERT_TRUE(eventually([&] { return state().frames_done == 2; }));
    EXPECT_EQ(state().waits, (std::vector<std::uint32_t>{100}));

    // A resize: the job renders at the new size.
    clock.now += 10000000;
    fire();
    ASSERT_TRUE(eventually([&] { return clock.waiting.load(); }));
    ASSERT_TRUE(trel_mpv_async_resize(p, 40, 30));
    ASSERT_TRUE(eventually([&] { return state().frames_done == 3; }));
    EXPECT_EQ(state().waits, (std::vector<std::uint32_t>{100, 100}));
    tiff_file t = read_tiff(slot_file(2));
    EXPECT_TRUE(t.whole && t.width == 40 && t.height == 30);

    // The stop: the worker ends without the frame.
    clock.now += 10000000;
    fire();
    ASSERT_TRUE(eventually([&] { return clock.waiting.load(); }));
    long long renders = fake.count("render");
    trel_mpv_teardown(p);
    EXPECT_EQ(fake.count("render"), renders);
    EXPECT_EQ(fake.count("live-cores"), 0) << "the worker ended within the wait";
    for (int slot = 0; slot < trel_ring_slots; ++slot)
        EXPECT_FALSE(fs::exists(slot_file(slot)));
}

TEST_F(Pipeline, FailedFramesPublishNothing) {
    ASSERT_TRUE(start());
    clock.now = 1000;
    ASSERT_EQ(frame().ready_slot, 0);
    int slot = -1;
    std::uint64_t count = 0;
    ASSERT_TRUE(trel_mpv_async_take(p, &slot, &count));

    fs::create_directory(slot_file(1)); // the file cannot be opened
    // Opened, but the write or the close fails, as on a full disk.
    if (fs::exists("/dev/full"))
        fs::create_symlink("/dev/full", slot_file(2));
    else
        fs::create_directory(slot_file(2));

    clock.now = 2000;
    frame_rendered(); // slot 1
    clock.now = 3000;
    frame_rendered(); // slot 2; its render started, so the job of slot 1 has ended
    ring_state s = state();
    EXPECT_EQ(s.ready_slot, 0);
    EXPECT_EQ(s.frames_done, 1u);
    EXPECT_EQ(s.last_frame_ns, 1000);
    EXPECT_FALSE(trel_mpv_async_take(p, &slot, &count)) << "the last whole file was taken";

    fake.set("render-result", -1); // slot 3: libmpv fails to render
    clock.now = 4000;
    frame_rendered();
    fake.set("render-result", 0);
    clock.now = 5000;
    s = frame(); // slot 4: the jobs of slots 2 and 3 ended before it
    EXPECT_EQ(s.ready_slot, 4);
    EXPECT_EQ(s.frames_done, 2u);
    EXPECT_EQ(s.last_frame_ns, 5000);
    ASSERT_TRUE(trel_mpv_async_take(p, &slot, &count));
    EXPECT_EQ(slot, 4);
    EXPECT_EQ(count, 2u);
}

TEST_F(Pipeline, MissingDirectoryPublishesNothing) {
    ASSERT_TRUE(trel_mpv_async_start(p, (dir / "missing" / "clip").string().c_str(), 16, 8, 0,
                                     clock.hooks()));
    for (int i = 0; i < 3; ++i)
        frame_rendered();
    ring_state s = state();
    EXPECT_EQ(s.ready_slot, -1);
    EXPECT_EQ(s.frames_done, 0u);
    int slot = -1;
    std::uint64_t count = 0;
    EXPECT_FALSE(trel_mpv_async_take(p, &slot, &count));
}

TEST_F(Pipeline, FrameAnnouncedBeforeStartIsRenderedAtOnce) {
    ASSERT_TRUE(fake.fire(p->render_ctx, 1, 0)); // update_pending, no pipeline yet
    ASSERT_TRUE(start());
    EXPECT_TRUE(eventually([&] { return state().frames_done == 1; }));
    EXPECT_EQ(p->update_pending.load(), 0);
}

TEST_F(Pipeline, StartFixesRateAndRefusesBadArguments) {
    struct row {
        const char *prefix;
        std::int64_t w, h, fps;
        bool ok;
        std::int64_t interval_ns;
    } rows[] = {
        {"x", 16, 8, 30, true, 33333333}, {"x", 16, 8, 120, true, 8333333},
        {"x", 16, 8, 0, true, 0},         {"x", 16, 8, 121, true, 0},
        {"x", 16, 8, -5, true, 0},        {"x", 8192, 8192, 1, true, 1000000000},
        {nullptr, 16, 8, 0, false, 0},    {"x", 0, 8, 0, false, 0},
        {"x", 16, 8193, 0, false, 0},     {"x", -1, 8, 0, false, 0},
    };
    for (const row &r : rows) {
        trel_mpv_player *pl = new_player();
        std::string pre = r.prefix ? (dir / r.prefix).string() : "";
        EXPECT_EQ(trel_mpv_async_start(pl, r.prefix ? pre.c_str() : nullptr, r.w, r.h, r.fps,
                                       clock.hooks()),
                  r.ok);
        EXPECT_EQ(pl->async_running.load(), r.ok ? 1 : 0);
        if (r.ok)
            EXPECT_EQ(pl->pipeline.interval_ns, r.interval_ns) << r.fps;
        else
            EXPECT_EQ(pl->pipeline.lock_live, 0) << "nothing initialised";
        // A second start changes nothing.
        if (r.ok) {
            EXPECT_TRUE(trel_mpv_async_start(pl, "other", 1, 1, 60, clock.hooks()));
            EXPECT_STREQ(pl->pipeline.path_prefix, pre.c_str());
            EXPECT_EQ(pl->pipeline.width, r.w);
            EXPECT_EQ(pl->pipeline.interval_ns, r.interval_ns);
        }
        trel_mpv_finalize(pl);
    }
    EXPECT_EQ(fake.count("live-cores"), 1) << "only the fixture's player is left";
}

TEST_F(Pipeline, TeardownDuringRenderWaitsForTheWorker) {
    ASSERT_TRUE(start());
    frame();
    fake.set("render-delay-ms", 300);
    fire();
    ASSERT_TRUE(eventually([&] { return fake.count("render") == 2; }));
    trel_mpv_teardown(p);
    // The job ran to its end, published, saw the stop and gave its references back: the core is
    // gone and so is every ring file, including the one written during the teardown.
    EXPECT_EQ(fake.count("live-cores"), 0);
    EXPECT_EQ(fake.count("live-render-contexts"), 0);
    for (int slot = 0; slot < trel_ring_slots; ++slot)
        EXPECT_FALSE(fs::exists(slot_file(slot)));
}

TEST_F(Pipeline, WorkerOutlivingTeardownKeepsWhatItUses) {
    ASSERT_TRUE(start());
    frame();
    fake.set("render-hold", 1);
    fire();
    ASSERT_TRUE(eventually([&] { return fake.count("render") == 2; }));
    trel_mpv_teardown(p); // gives up after 4 s
    EXPECT_EQ(p->pipeline.worker, nullptr);
    EXPECT_EQ(fake.count("live-render-contexts"), 1) << "the worker still renders into it";
    EXPECT_EQ(fake.count("live-cores"), 1);
    EXPECT_FALSE(fs::exists(slot_file(0))) << "teardown deleted the ring";
    // The owner lets go of the record; the worker alone holds it now.
    trel_mpv_drop_ref(p);
    p = nullptr;
    fake.set("render-hold", 0);
    // The worker writes slot 1, sees the stop, deletes the ring itself and releases everything.
    EXPECT_TRUE(eventually([&] { return fake.count("live-cores") == 0; }));
    EXPECT_EQ(fake.count("live-render-contexts"), 0);
    for (int slot = 0; slot < trel_ring_slots; ++slot)
        EXPECT_FALSE(fs::exists(slot_file(slot)));
}

// Many frames announced from other threads while this thread takes and resizes, on the real
// clock: every file a take names is whole, and stays so until two more takes have returned.
TEST_F(Pipeline, TakenFilesStayWholeUnderLoad) {
    ASSERT_TRUE(trel_mpv_async_start(p, prefix().c_str(), 24, 16, 0));
    std::atomic<bool> done{false};
    std::thread announcer([&] {
        while (!done) {
            fake.fire(p->render_ctx, 1, 1);
            std::this_thread::yield();
        }
    });
    std::uint64_t last_count = 0;
    int takes = 0;
    for (int i = 0; i < 3000 && takes < 150; ++i) {
        if (i % 50 == 0) trel_mpv_async_resize(p, 8 + i % 40, 8 + i % 30);
        int slot = -1;
        std::uint64_t count = 0;
        if (!trel_mpv_async_take(p, &slot, &count)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        ++takes;
        EXPECT_GT(count, last_count);
        last_count = count;
        tiff_file t = read_tiff(slot_file(slot));
        EXPECT_TRUE(t.whole) << "slot " << slot << " after take " << takes;
    }
    done = true;
    announcer.join();
    EXPECT_GT(takes, 0);
    trel_mpv_teardown(p);
    for (int slot = 0; slot < trel_ring_slots; ++slot)
        EXPECT_FALSE(fs::exists(slot_file(slot)));
}
