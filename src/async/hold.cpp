// Holding the pipeline while nobody sees its picture: it renders nothing, and libmpv only
// decodes.
#include "async.h"

#include "../player/player.h"

void trel_mpv_async_hold(trel_mpv_player *p, bool hold) {
    trel_mutex_lock(&p->pipeline.lock);
    p->pipeline.hold = hold ? 1 : 0;
    if (!hold) trel_cond_signal(&p->pipeline.wake);
    trel_mutex_unlock(&p->pipeline.lock);
}

emacs_value f_async_hold(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p || !p->async_running.load()) return l.nil();
    trel_mpv_async_hold(p, l.non_nil(args[1]));
    return l.t();
}
