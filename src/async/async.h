// Background frame pipeline: one worker thread per player keeps a ring of 12 TIFF files
// ("<prefix>-<slot>.tif") current at a size and rate Lisp chooses, and Lisp takes the newest.
//
// Threading: the player's lock guards the pipeline fields while the worker exists. Nothing slow
// (libmpv, encoding, file I/O) runs under it, and no other lock is taken while it is held. The
// worker holds its own core and record references, so a worker that outlives teardown's bounded
// wait still finds everything it uses alive, and gives them back when it ends.
#pragma once

#include "../lisp/lisp.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <cstddef>
#include <cstdint>

constexpr int trel_ring_slots = 12;

// The ring's file names are the prefix Lisp gives, "-<slot>." and the extension. The record keeps
// a copy of the prefix (trel_ring_prefix_cap bytes); names are formatted into buffers of
// trel_ring_path_cap bytes.
constexpr std::size_t trel_ring_prefix_max = 495; // the longest prefix Lisp may give, in bytes
constexpr std::size_t trel_ring_path_cap = 560;
static_assert(trel_ring_prefix_max < trel_ring_prefix_cap, "a prefix and its NUL fit the copy");
static_assert(trel_ring_prefix_max + sizeof "-11.tif" <= trel_ring_prefix_cap,
              "the longest name fits the copy's size as well");
static_assert(trel_ring_prefix_cap - 1 + sizeof "-11.tif" <= trel_ring_path_cap,
              "any name of the longest prefix fits a path buffer");
static_assert(trel_ring_slots <= 100, "a slot number has at most two digits");

// The ring bookkeeping, free of threads and clocks.

// The first slot from next on (modulo 12) that is none of the three excluded ones.
int trel_ring_choose_slot(int next, int shown, int prev_shown, int ready);

// The pacing interval for a frames-per-second value: 1e9 / fps for 1 to 120, else 0 (none).
std::int64_t trel_pacing_interval_ns(std::int64_t fps);

// The one pacing wait before a frame, in whole milliseconds: 0 when the frame may start at once
// (no pacing, no previous frame, or at most 1 ms left), else the time left capped at 100 ms and
// rounded up.
std::uint32_t trel_pacing_wait_ms(std::int64_t interval_ns, std::int64_t last_frame_ns,
                                  std::int64_t now_ns);

// The file name of a ring slot, into a buffer of at least trel_ring_path_cap bytes.
void trel_ring_path(char *buf, std::size_t cap, const char *prefix, int slot);
// The same with the extension of the player's ring files: "tif", or "ppm" for a PPM ring.
void trel_ring_path_of(char *buf, std::size_t cap, const trel_mpv_player *p, int slot);
// The directory of a prefix, up to (not including) its last slash, into buf: false when the
// prefix has no slash, names the root, or the directory does not fit cap bytes.
bool trel_ring_directory(char *buf, std::size_t cap, const char *prefix);

// trel_clock_ns and trel_cond_wait_ms as the worker's hooks (trel_worker_hooks, which the record
// keeps).
trel_worker_hooks trel_worker_platform_hooks();

// The pipeline's operations, free of Lisp. The caller resolves the player; all run on the thread
// that owns the player (the Lisp thread), except mark_dirty.

// Starts the pipeline on an open player with a render context: true once a worker runs, and
// true at once without a change when one runs already. False when prefix is null or longer than
// trel_ring_prefix_max bytes, a size is outside 1 to trel_frame_side_max, or no thread could be
// made. fps 1 to 120 paces the frames; any other value means no pacing. prefix is copied.
bool trel_mpv_async_start(trel_mpv_player *p, const char *prefix, std::int64_t width,
                          std::int64_t height, std::int64_t fps,
                          const trel_worker_hooks &hooks = trel_worker_platform_hooks());

// Sets the size of the next frames and forces one at the next job. False (and no change) when a
// size is outside 1 to trel_frame_side_max. The pipeline must run.
bool trel_mpv_async_resize(trel_mpv_player *p, std::int64_t width, std::int64_t height);

// Hands out the newest finished ring file when Lisp has not seen it yet: its slot and the
// number of frames finished so far. False when there is none. The pipeline must run.
bool trel_mpv_async_take(trel_mpv_player *p, int *slot, std::uint64_t *count);

// With hold set, the worker renders no new video frame until it is cleared, and the frame
// announced meanwhile is then rendered at once; a resize still renders. For a picture nobody
// sees. The pipeline must run.
void trel_mpv_async_hold(trel_mpv_player *p, bool hold);

// Before the pipeline starts: its files are PPM images ("<prefix>-<slot>.ppm", the layout of
// render-ppm) instead of TIFF. Emacs's own PPM reader loads a frame in about a third of the time
// its TIFF reader (libtiff) takes.
bool trel_mpv_async_use_ppm(trel_mpv_player *p, bool ppm);

// Before the pipeline starts: the directory of the prefix (up to its last slash) is the ring's
// own, and goes with its files at exit (when empty).
bool trel_mpv_async_make_private(trel_mpv_player *p);

// When the calling thread runs in the handler of a signal that ends Emacs (see
// trel_in_fatal_signal_handler): gives up every running ring as the exit handler does (its
// files deleted, a private directory removed), taking no lock that could wait and waiting for
// no worker, and answers true. Otherwise does nothing and answers false. Any thread.
bool trel_mpv_async_give_up_at_signal();

// Called by the update callback while a pipeline runs: marks a frame due and wakes the worker.
void trel_mpv_async_mark_dirty(trel_mpv_player *p);

// Teardown's stop: asks the worker to end, waits for it at most 4000 ms, deletes the ring files
// (files and links, never a directory). A worker still running then writes no further file and
// deletes nothing but a file it made itself after the names were given up. Called once, after
// async_running was exchanged from 1 to 0.
void trel_mpv_async_stop(trel_mpv_player *p);

// The worker loop, timed by the hooks given to trel_mpv_async_start; returns when it sees stop.
void trel_mpv_render_worker_body(trel_mpv_player *p);

emacs_value f_async_start(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_async_resize(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_async_take(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_async_hold(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_async_format(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_async_private(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_exit_from_signal(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
