// Playback control: commands, properties, libmpv node values as Lisp data, event polling and
// frame readiness. Every primitive here runs on the Lisp thread and keeps no state between
// calls; libmpv is reached through g_mpv on the player's own core.
#pragma once

#include "../module/lisp.h"

#include <mpv/client.h>

// The error pair (CODE . MESSAGE) for a libmpv error code.
emacs_value trel_mpv_error_pair(emacs_env *env, int code);

// A libmpv node tree as plain Lisp data; the tree is only read. Never fails: what it does not
// handle becomes nil.
emacs_value trel_mpv_node_to_lisp(emacs_env *env, const mpv_node *node);

emacs_value f_command(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_set_property(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_get_property(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_poll_events(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_frame_ready_p(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
