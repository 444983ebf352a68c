// Wake-ups: Lisp hands a player a pipe process and, instead of polling on a timer, reads from it.
// The player writes the byte "e" to the pipe when libmpv has queued events for poll-events or a
// libmpv property Lisp observes has changed (libmpv then queues an event that poll-events does
// not list), and "f" when a new frame is there for async-take (or, without a background
// pipeline, for frame-ready-p). At most one byte of each kind is outstanding: the primitive that
// consumes a kind arms it again before it looks, so no wake-up is lost and the pipe never fills.
//
// Threading: the pokes come from libmpv's threads and the pipeline's worker; wiring, arming and
// the primitive run on the Lisp thread. The descriptor is the module's own (Emacs hands out a
// duplicate), closed only
// when the core is released, after every thread that could poke it has stopped.
#pragma once

#include "../lisp/lisp.h"

struct trel_mpv_player;

// Wires p to the pipe whose write end Emacs handed out as fd, which p then owns; writes a first
// "e" at once, for whatever came before. Observes each of the count property names (null ones
// are skipped) when libmpv offers property observation. False, with fd closed, when p is wired
// already or fd cannot be written.
bool trel_notify_wire(trel_mpv_player *p, int fd, char *const *observe, int count);

// Whether events wake Lisp too (libmpv offers the wake-up callback), not only frames.
bool trel_notify_events_wake();

// A new frame is ready / events are queued: writes the byte unless one is outstanding. Any thread.
void trel_notify_frame(trel_mpv_player *p);
void trel_notify_events(trel_mpv_player *p);

// Called by the consumers before they look: the next frame or event writes a byte again.
void trel_notify_arm_frame(trel_mpv_player *p);
void trel_notify_arm_events(trel_mpv_player *p);

// Teardown: no more wake-ups for events (libmpv's callback is detached). Lisp thread.
void trel_notify_stop(trel_mpv_player *p);

// (trel-video-mpv--native-notify PLAYER PROCESS &optional OBSERVE)
emacs_value f_notify(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
