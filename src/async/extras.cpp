// Holding the pipeline while nobody sees its picture, and the format of its files.
#include "async.h"

#include "../player/player.h"

void trel_mpv_async_hold(trel_mpv_player *p, bool hold) {
    trel_mutex_lock(&p->pipeline.lock);
    p->pipeline.hold = hold ? 1 : 0;
    if (!hold) trel_cond_signal(&p->pipeline.wake);
    trel_mutex_unlock(&p->pipeline.lock);
}

bool trel_mpv_async_use_ppm(trel_mpv_player *p, bool ppm) {
    if (p->async_running.load()) return false;
    p->pipeline.ring_ppm = ppm ? 1 : 0;
    return true;
}

emacs_value f_async_hold(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p || !p->async_running.load()) return l.nil();
    trel_mpv_async_hold(p, l.non_nil(args[1]));
    return l.t();
}

// (trel-video-mpv--native-async-format PLAYER FORMAT): FORMAT `tiff' or `ppm', before the start.
emacs_value f_async_format(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], true);
    if (!p) return l.nil();
    bool ppm = l.eq(args[1], l.sym("ppm"));
    if (!ppm && !l.eq(args[1], l.sym("tiff"))) return l.nil();
    return l.boolean(trel_mpv_async_use_ppm(p, ppm));
}
