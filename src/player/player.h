// Player handles, the record: the player record with the state of the subsystems above it (the
// background pipeline's fields, the wake-up pipe), its two reference counts, its pixel buffers,
// the table of players waiting for a graphics-host provider, and resolving a player argument.
// Creation, teardown and the finalizer are the lifecycle layer's (src/lifecycle), above the
// pipeline and the wake-ups; this layer includes none of them.
//
// Ownership: a record has up to three holders (the Lisp user pointer, a pending-bind slot, a
// provider). Each holds one core reference (mpv_refs) and one record reference (refs). The
// thread whose decrement of mpv_refs reaches 0 releases the render context, the core, the
// wake-up pipe and both pixel buffers; the one whose decrement of refs reaches 0 frees the
// record.
#pragma once

#include "../lisp/lisp.h"
#include "../platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct mpv_handle;
struct mpv_render_context;
struct trel_mpv_player;

// The record's copy of the background ring's path prefix, with its NUL (see src/async).
constexpr std::size_t trel_ring_prefix_cap = 512;

// The worker's clock and its one timed pacing wait. The platform's are the default; tests pass
// their own to drive pacing without the wall clock.
struct trel_worker_hooks {
    std::int64_t (*clock_ns)(void *ctx);
    // Waits on wake with lock held for at most ms milliseconds; a signal of wake may end it
    // sooner (and so may a spurious wake-up).
    void (*wait_ms)(void *ctx, trel_cond *wake, trel_mutex *lock, std::uint32_t ms);
    void *ctx;
};

// The background pipeline's fields. lock guards everything but path_prefix and interval_ns,
// which are written before the worker starts, while the worker exists.
struct trel_pipeline {
    trel_thread *worker;
    trel_mutex lock;
    trel_cond wake;
    std::int32_t stop;
    std::int32_t dirty;
    std::int32_t resize_pending;
    std::int32_t width;
    std::int32_t height;
    char path_prefix[trel_ring_prefix_cap];
    std::int32_t next_slot;
    std::int32_t ready_slot;
    std::uint64_t frames_done;
    std::uint64_t frames_taken;
    std::int32_t shown_slot;
    std::int32_t prev_shown_slot;
    std::int64_t interval_ns;
    std::int64_t last_frame_ns;

    // Set once the ring's names are given up (by teardown when the worker outlives its bounded
    // wait, or at process exit) and about to be deleted: from then on the worker writes no file,
    // and removes one it made itself meanwhile. Such a worker keeps the lock, which then stays
    // initialised until the record is freed, as it does after a start whose thread could not be
    // made (lock_live: the lock and wake are initialised).
    std::atomic<std::int32_t> rings_released;
    std::int32_t lock_live;
    // Links of the list of running pipelines whose files the exit handler deletes; guarded by
    // its lock, and used on the Lisp thread only.
    trel_mpv_player *ring_prev;
    trel_mpv_player *ring_next;
    bool ring_listed;
    trel_worker_hooks worker_hooks; // the worker's clock and pacing wait; set before it starts
    // Under lock: while set, the worker renders no new video frame (a resize still renders); the
    // frame announced meanwhile is rendered once it is cleared.
    std::int32_t hold;
    // Set before the worker starts, read only afterwards: the ring's files are PPM, not TIFF.
    std::int32_t ring_ppm;
    // Set before the worker starts, read only afterwards: the directory of the prefix is the
    // ring's own, removed with the ring's files at exit.
    std::int32_t ring_private;
};

// The wake-up pipe: the descriptor Lisp reads, plus one (0: not wired), set once on the Lisp
// thread and closed when the core is released; whether a byte for a new frame and one for new
// events are outstanding.
struct trel_wakeups {
    std::atomic<std::int32_t> notify_fd;
    std::atomic<std::int32_t> frame_poked;
    std::atomic<std::int32_t> events_poked;
};

struct trel_mpv_player {
    mpv_handle *mpv;                          // the core; null once released
    mpv_render_context *render_ctx;           // own software context; null for host players
    std::atomic<std::int32_t> update_pending; // set by the update callback, taken by exchange
    std::atomic<std::int32_t> closed;         // 0 -> 1 once, by teardown's exchange
    std::atomic<std::int32_t> mpv_refs;       // holders of the core
    std::atomic<std::int32_t> refs;           // holders of the record memory
    std::uint64_t bind_token;                 // guarded by g_pending_mu; 0 when not waiting
    unsigned char *frame_buf;                 // 64-byte aligned rgb0 frame, grown only
    std::uint64_t frame_cap;
    unsigned char *out_buf; // encoded output shared by all encoders, grown only
    std::uint64_t out_cap;
    std::atomic<std::int32_t> async_running; // a background worker exists

    // Background pipeline (src/async); its lock guards its fields while the worker exists.
    trel_pipeline pipeline;
    // Wake-ups (src/notify).
    trel_wakeups wakeups;

    // A display that draws the picture itself, in a toolkit widget with a render context of its
    // own in place of render_ctx (src/gtk). Teardown calls display_release first, so that the
    // display gives up its render context while the core still lives. Both are set and cleared
    // on the Lisp thread.
    void *display;
    void (*display_release)(trel_mpv_player *p);
};

// One slot of the pending bind table; free when token is 0.
struct pending_bind {
    std::uint64_t token;
    trel_mpv_player *player;
};

constexpr int trel_pending_slots = 64;
extern pending_bind g_pending_binds[trel_pending_slots];
extern trel_static_lock g_pending_mu; // guards g_pending_binds, g_next_bind_token, bind_token
extern std::uint64_t g_next_bind_token;

// A new zero-filled record owning core with both counts at 1, or null when memory ran out.
trel_mpv_player *trel_mpv_player_new(mpv_handle *core);

// Gives back one core reference; at 0 releases render context, core and buffers.
void trel_mpv_drop_mpv_ref(trel_mpv_player *p);

// Gives back one record reference; at 0 frees the record.
void trel_mpv_drop_ref(trel_mpv_player *p);

// 64-byte aligned blocks for the frame buffer. Free accepts null.
unsigned char *trel_frame_buffer_alloc(std::uint64_t size);
void trel_frame_buffer_free(unsigned char *block);

// The user-pointer finalizer of every player, defined by the lifecycle layer; a player argument
// is recognised by it. Emacs's collector calls it on the Lisp thread. It closes the player,
// except one that still waits in the pending table: that one only loses the owner's references
// and stays open for the host to claim.
void trel_mpv_finalize(void *p) noexcept;

// The player behind a Lisp value, or null when the value is not a user pointer made by this
// module's create primitives. A non-user-pointer leaves Emacs's type error pending.
trel_mpv_player *trel_mpv_player_arg(emacs_env *env, emacs_value v);

// The player behind v when it is open and has a core (and, with need_render, its own render
// context); else null.
trel_mpv_player *trel_mpv_usable_player(emacs_env *env, emacs_value v, bool need_render);
