// The background pipeline: start, resize, take, the worker loop and its stop.
#include "async.h"

#include "../frames/frames.h"
#include "../mpvlib/mpvlib.h"
#include "../notify/notify.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t join_timeout_ms = 4000;

struct locked {
    trel_mpv_player *p;
    explicit locked(trel_mpv_player *pl) : p(pl) { trel_mutex_lock(&p->pipeline.lock); }
    ~locked() { trel_mutex_unlock(&p->pipeline.lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

void delete_ring_files(const trel_mpv_player *p) {
    for (int slot = 0; slot < trel_ring_slots; ++slot) {
        char path[trel_ring_path_cap];
        trel_ring_path_of(path, sizeof path, p, slot);
        trel_file_remove(path);
    }
}

// The running pipelines, for the exit handler: Emacs runs no finalizer when it exits, and a ring
// left behind is up to a hundred megabytes of files. Only the Lisp thread changes the list and
// exits, so the lock is never contended; it is there for a host that exits from another thread.
trel_static_lock g_rings_mu;
trel_mpv_player *g_rings = nullptr;
bool g_exit_handler_set = false;

// The directory of a private ring, once its files are gone: rmdir removes it only when empty.
void remove_private_dir(const trel_mpv_player *p) {
    if (!p->pipeline.ring_private) return;
    char dir[trel_ring_prefix_cap];
    if (trel_ring_directory(dir, sizeof dir, p->pipeline.path_prefix)) trel_dir_remove(dir);
}

// At exit the workers still run, so each one is told first that its names are given up, and
// then the names are deleted: a worker that was opening a file just then removes one it made
// itself (see write_ring_file). No worker is waited for, and no lock of theirs is taken. The
// list's lock is only tried: when Emacs exits from a signal handler, the Lisp thread it
// interrupted may hold it, and would never let it go; the rings are then left to the next start.
void give_up_rings() {
    if (!trel_static_lock_try_acquire(&g_rings_mu)) return;
    for (trel_mpv_player *p = g_rings; p; p = p->pipeline.ring_next) {
        p->pipeline.rings_released.store(1);
        delete_ring_files(p);
        remove_private_dir(p);
    }
    trel_static_lock_release(&g_rings_mu);
}

void delete_rings_at_exit() {
    give_up_rings();
}

void list_ring(trel_mpv_player *p) {
    trel_static_lock_acquire(&g_rings_mu);
    p->pipeline.ring_prev = nullptr;
    p->pipeline.ring_next = g_rings;
    if (g_rings) g_rings->pipeline.ring_prev = p;
    g_rings = p;
    p->pipeline.ring_listed = true;
    bool set_handler = !g_exit_handler_set;
    g_exit_handler_set = true;
    trel_static_lock_release(&g_rings_mu);
    if (set_handler) std::atexit(delete_rings_at_exit);
}

void unlist_ring(trel_mpv_player *p) {
    trel_static_lock_acquire(&g_rings_mu);
    if (p->pipeline.ring_listed) {
        if (p->pipeline.ring_prev)
            p->pipeline.ring_prev->pipeline.ring_next = p->pipeline.ring_next;
        else
            g_rings = p->pipeline.ring_next;
        if (p->pipeline.ring_next)
            p->pipeline.ring_next->pipeline.ring_prev = p->pipeline.ring_prev;
        p->pipeline.ring_prev = p->pipeline.ring_next = nullptr;
        p->pipeline.ring_listed = false;
    }
    trel_static_lock_release(&g_rings_mu);
}

// Writes one ring file, refusing a link or any file that is not regular, and never waiting on
// the open. Teardown deletes the ring's names only after it has set rings_released, so the flag
// is read before the open, which then writes nothing once the names are given up, and again
// after it: a file opened before the flag was set has its name deleted after this check, and
// what is written goes to no name. A file made by an open that crossed the deletion is this
// worker's own, and is removed while it is still open, so that its identity is certain; a file
// that was there already is left alone, as it may belong to a newer pipeline on the prefix.
bool write_ring_file(trel_mpv_player *p, const char *path, std::uint64_t len) {
    if (p->pipeline.rings_released.load()) return false;
    bool created = false;
    trel_out_file *file = trel_out_file_open(path, true, &created);
    if (!file) return false;
    if (p->pipeline.rings_released.load()) {
        if (created && trel_out_file_named_by(file, path)) trel_file_remove(path);
        trel_out_file_close(file);
        return false;
    }
    bool written = trel_out_file_replace(file, p->out_buf, len);
    bool closed = trel_out_file_close(file);
    return written && closed;
}

// A job taken under the lock in one pass of the worker loop.
struct job {
    bool resize;
    std::int32_t width, height;
    int slot;
};

// Waits, under the lock, until a frame or a resize is due, paces it, and takes it. False when
// the worker must stop.
bool take_job(trel_mpv_player *p, job *j) {
    locked g(p);
    if (p->pipeline.stop) return false;
    while (!(p->pipeline.dirty && !p->pipeline.hold) && !p->pipeline.resize_pending) {
        trel_cond_wait(&p->pipeline.wake, &p->pipeline.lock);
        if (p->pipeline.stop) return false;
    }
    const trel_worker_hooks &h = p->pipeline.worker_hooks;
    if (!p->pipeline.resize_pending && p->pipeline.interval_ns > 0 &&
        p->pipeline.last_frame_ns > 0) {
        // One bounded wait: any signal (a new frame, a resize, the stop) ends it, and the time
        // left is not tested again.
        std::uint32_t ms = trel_pacing_wait_ms(p->pipeline.interval_ns, p->pipeline.last_frame_ns,
                                               h.clock_ns(h.ctx));
        if (ms > 0) {
            h.wait_ms(h.ctx, &p->pipeline.wake, &p->pipeline.lock, ms);
            if (p->pipeline.stop) return false;
        }
    }
    j->resize = p->pipeline.resize_pending != 0;
    j->width = p->pipeline.width;
    j->height = p->pipeline.height;
    p->pipeline.dirty = 0;
    p->pipeline.resize_pending = 0;
    j->slot = trel_ring_choose_slot(p->pipeline.next_slot, p->pipeline.shown_slot,
                                    p->pipeline.prev_shown_slot, p->pipeline.ready_slot);
    p->pipeline.next_slot = (j->slot + 1) % trel_ring_slots;
    return true;
}

// Renders, encodes and writes one ring file; publishes it only once it is whole on disk.
void run_job(trel_mpv_player *p, const job &j) {
    std::uint64_t flags = g_mpv.mpv_render_context_update(p->render_ctx);
    if (!j.resize && !(flags & MPV_RENDER_UPDATE_FRAME)) return;
    const trel_worker_hooks &h = p->pipeline.worker_hooks;
    std::int64_t started = h.clock_ns(h.ctx);
    char path[trel_ring_path_cap];
    trel_ring_path_of(path, sizeof path, p, j.slot);
    std::uint64_t stride = 0, len = 0;
    if (!trel_mpv_render_sw(p, j.width, j.height, &stride)) return;
    if (!(p->pipeline.ring_ppm
              ? trel_mpv_pack_rgb24_ppm(p, p->frame_buf, stride, j.width, j.height, &len)
              : trel_mpv_pack_rgb24_tiff(p, p->frame_buf, stride, j.width, j.height, &len)))
        return;
    if (!write_ring_file(p, path, len)) return;
    {
        locked g(p);
        p->pipeline.ready_slot = j.slot;
        p->pipeline.frames_done += 1;
        p->pipeline.last_frame_ns = started;
    }
    trel_notify_frame(p);
}

unsigned worker_main(void *arg) {
    auto *p = static_cast<trel_mpv_player *>(arg);
    trel_mpv_render_worker_body(p);
    trel_mpv_drop_mpv_ref(p);
    trel_mpv_drop_ref(p);
    return 0;
}

// The player of a running pipeline, or null.
trel_mpv_player *pipeline_player(emacs_env *env, emacs_value v) {
    trel_mpv_player *p = trel_mpv_usable_player(env, v, false);
    return p && p->async_running.load() ? p : nullptr;
}

std::int64_t platform_clock(void *) {
    return trel_clock_ns();
}
void platform_wait(void *, trel_cond *wake, trel_mutex *lock, std::uint32_t ms) {
    trel_cond_wait_ms(wake, lock, ms);
}

} // namespace

trel_worker_hooks trel_worker_platform_hooks() {
    return {platform_clock, platform_wait, nullptr};
}

void trel_mpv_render_worker_body(trel_mpv_player *p) {
    job j;
    while (take_job(p, &j))
        run_job(p, j);
}

void trel_mpv_async_mark_dirty(trel_mpv_player *p) {
    locked g(p);
    p->pipeline.dirty = 1;
    trel_cond_signal(&p->pipeline.wake);
}

bool trel_mpv_async_give_up_at_signal() {
    if (!trel_in_fatal_signal_handler()) return false;
    give_up_rings();
    return true;
}

void trel_mpv_async_stop(trel_mpv_player *p) {
    unlist_ring(p);
    {
        locked g(p);
        p->pipeline.stop = 1;
        trel_cond_signal(&p->pipeline.wake);
    }
    bool ended = true;
    if (p->pipeline.worker) {
        ended = trel_thread_join(p->pipeline.worker, join_timeout_ms);
        trel_thread_close(p->pipeline.worker);
        p->pipeline.worker = nullptr;
    }
    if (ended) {
        trel_cond_destroy(&p->pipeline.wake);
        trel_mutex_destroy(&p->pipeline.lock);
        p->pipeline.lock_live = 0;
    } else {
        // The worker goes on, holding its references and the lock, but writes no more files;
        // the names may soon belong to a newer pipeline on the same prefix.
        p->pipeline.rings_released.store(1);
    }
    delete_ring_files(p);
}

bool trel_mpv_async_start(trel_mpv_player *p, const char *prefix, std::int64_t width,
                          std::int64_t height, std::int64_t fps, const trel_worker_hooks &hooks) {
    if (p->async_running.load()) return true;
    if (!prefix || std::strlen(prefix) > trel_ring_prefix_max || !trel_frame_size_ok(width) ||
        !trel_frame_size_ok(height))
        return false;

    // A start whose thread could not be made leaves the lock initialised (see below), and a
    // later start reuses it.
    if (!p->pipeline.lock_live) {
        trel_mutex_init(&p->pipeline.lock);
        trel_cond_init(&p->pipeline.wake);
        p->pipeline.lock_live = 1;
    }
    std::snprintf(p->pipeline.path_prefix, sizeof p->pipeline.path_prefix, "%s", prefix);
    p->pipeline.stop = 0;
    p->pipeline.dirty = p->update_pending.exchange(0) != 0; // a frame announced before the start
    p->pipeline.resize_pending = 0;
    p->pipeline.width = static_cast<std::int32_t>(width);
    p->pipeline.height = static_cast<std::int32_t>(height);
    p->pipeline.frames_done = p->pipeline.frames_taken = 0;
    p->pipeline.shown_slot = p->pipeline.prev_shown_slot = -1;
    p->pipeline.next_slot = 0;
    p->pipeline.ready_slot = -1;
    p->pipeline.interval_ns = trel_pacing_interval_ns(fps);
    p->pipeline.last_frame_ns = 0;
    p->pipeline.rings_released.store(0);
    p->pipeline.hold = 0;
    p->pipeline.worker_hooks = hooks;
    // The worker's own references keep the core, render context and buffers alive for as long
    // as it runs, even past teardown's bounded wait.
    p->mpv_refs.fetch_add(1);
    p->refs.fetch_add(1);

    // From here on the update callback uses the lock. One that came between the exchange above
    // and this store set only update_pending: its frame is taken over too, or it would wait for
    // the next update.
    p->async_running.store(1);
    if (p->update_pending.exchange(0) != 0) {
        locked g(p);
        p->pipeline.dirty = 1;
    }
    p->pipeline.worker = trel_thread_start(worker_main, p);
    if (p->pipeline.worker) {
        list_ring(p);
        return true;
    }

    // An update callback on a libmpv thread may have read async_running as 1 and be about to
    // take the lock: destroying it here could pull it from under that call. It stays
    // initialised until teardown has detached the callback (or the record is freed).
    p->async_running.store(0);
    p->mpv_refs.fetch_sub(1);
    p->refs.fetch_sub(1);
    return false;
}

bool trel_mpv_async_resize(trel_mpv_player *p, std::int64_t width, std::int64_t height) {
    if (!trel_frame_size_ok(width) || !trel_frame_size_ok(height)) return false;
    locked g(p);
    p->pipeline.width = static_cast<std::int32_t>(width);
    p->pipeline.height = static_cast<std::int32_t>(height);
    p->pipeline.resize_pending = 1;
    trel_cond_signal(&p->pipeline.wake);
    return true;
}

bool trel_mpv_async_take(trel_mpv_player *p, int *slot, std::uint64_t *count) {
    trel_notify_arm_frame(p);
    locked g(p);
    if (p->pipeline.ready_slot < 0 || p->pipeline.frames_taken >= p->pipeline.frames_done)
        return false;
    p->pipeline.frames_taken = p->pipeline.frames_done;
    *count = p->pipeline.frames_done;
    *slot = p->pipeline.ready_slot;
    if (*slot != p->pipeline.shown_slot) {
        p->pipeline.prev_shown_slot = p->pipeline.shown_slot;
        p->pipeline.shown_slot = *slot;
    }
    return true;
}

emacs_value f_async_start(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], true);
    if (!p) return l.nil();
    // A running pipeline keeps its prefix, size and rate; the arguments are not even read.
    if (p->async_running.load()) return l.t();

    // Every argument is read, and must be of its type, before anything starts: a type error
    // that Emacs raises on return must not leave a pipeline running behind it.
    trel_owned_str prefix = trel_own_lisp_string(env, args[1]);
    std::int64_t w = 0, h = 0, fps = 0;
    bool w_ok = l.read_int64(args[2], &w);
    bool h_ok = l.read_int64(args[3], &h);
    bool fps_ok = nargs <= 4 || !l.non_nil(args[4]) || l.read_int64(args[4], &fps);
    return l.boolean(prefix && w_ok && h_ok && fps_ok &&
                     trel_mpv_async_start(p, prefix.get(), w, h, fps));
}

emacs_value f_async_resize(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = pipeline_player(env, args[0]);
    if (!p) return l.nil();
    std::int64_t w = l.to_integer(args[1]), h = l.to_integer(args[2]);
    return l.boolean(trel_mpv_async_resize(p, w, h));
}

emacs_value f_async_take(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = pipeline_player(env, args[0]);
    if (!p) return l.nil();
    int slot = -1;
    std::uint64_t count = 0;
    if (!trel_mpv_async_take(p, &slot, &count)) return l.nil();
    char path[trel_ring_path_cap];
    trel_ring_path_of(path, sizeof path, p, slot);
    return l.call("list", {l.integer(slot), trel_make_text(env, path, std::strlen(path)),
                           l.integer(static_cast<std::int64_t>(count))});
}
