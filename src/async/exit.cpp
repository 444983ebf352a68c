// What the pipeline does for an Emacs that exits: a ring directory of its own, and giving up the
// rings when Emacs exits from a signal handler.
#include "async.h"

#include "../player/player.h"

bool trel_mpv_async_make_private(trel_mpv_player *p) {
    if (p->async_running.load()) return false;
    p->pipeline.ring_private = 1;
    return true;
}

// (trel-video-mpv--native-async-private PLAYER): before the start.
emacs_value f_async_private(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], true);
    if (!p) return l.nil();
    return l.boolean(trel_mpv_async_make_private(p));
}

// (trel-video-mpv--native-exit-from-signal): reads no argument and makes no Lisp value but its
// answer, for it runs wherever the signal stopped Emacs, in the middle of a garbage collection
// as well.
emacs_value f_exit_from_signal(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    return env->intern(env, trel_mpv_async_give_up_at_signal() ? "t" : "nil");
}
