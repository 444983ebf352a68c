// Holding the pipeline: no frame is rendered for a picture nobody sees.
#include "async.h"

#include "../player/player.h"

void trel_mpv_async_hold(trel_mpv_player *p, bool hold) {
    trel_mutex_lock(&p->lock);
    p->hold = hold ? 1 : 0;
    if (!hold) trel_cond_signal(&p->wake);
    trel_mutex_unlock(&p->lock);
}

emacs_value f_async_hold(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p || !p->async_running.load()) return l.nil();
    trel_mpv_async_hold(p, l.non_nil(args[1]));
    return l.t();
}
