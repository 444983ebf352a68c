// Player handles, their life: creation with the fixed core options, the update callback that
// feeds the background pipeline and the wake-ups, the one-shot teardown that stops them, the
// finalizer, the bind tokens through which a graphics-host provider claims a waiting player, and
// the create and destroy primitives. It sits above the record (src/player), the pipeline
// (src/async) and the wake-ups (src/notify).
#pragma once

#include "../player/player.h"

// The render-context update callback; libmpv calls it on its own threads.
void trel_mpv_on_render_update(void *ctx);

// The one-shot closing work; only the first call on a record acts. Lisp thread only.
void trel_mpv_teardown(trel_mpv_player *p);

// Gives an open player without a render context its own software one, with the update callback
// in place. False, with render_ctx still null, when libmpv refuses it. Lisp thread.
bool trel_mpv_attach_sw_render(trel_mpv_player *p);

// Frees the player's software render context, whose frames then stop: the callback is detached
// first, and a frame announced meanwhile is forgotten. A video output that uses the context
// goes with it. Lisp thread, while no background pipeline runs.
void trel_mpv_detach_sw_render(trel_mpv_player *p);

struct trel_core_option {
    const char *name;
    const char *value; // null: the caller's hwdec
};

// Sets the fixed core options that make libmpv a silent, embedded frame source, with the given
// hwdec value. Before mpv_initialize.
void trel_mpv_set_fixed_options(mpv_handle *core, const char *hwdec);

// Creates and initialises a core with the fixed options, the Lisp option list (first argument
// when present and non-nil) and the given hwdec value. Null on failure. Lisp thread.
mpv_handle *trel_mpv_init_handle(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                                 const char *hwdec);

// Hands a new player to Lisp as a user pointer. When that fails (a type error left pending by
// the option list makes every later environment call fail) the player is torn down and its
// record reference given back, so nothing is left behind; the answer is then nil.
emacs_value trel_mpv_player_to_lisp(emacs_env *env, trel_mpv_player *p);

// Claims the waiting player whose token the text names; the slot's two references pass to the
// caller. Null when the text reads as 0, no slot holds it, or the player is closed or has no
// core (then the slot's references are given back here). Any thread.
trel_mpv_player *trel_mpv_claim(const char *token_text);

emacs_value f_create(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_create_ovix(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_destroy(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
