// The file type of the ring, chosen before it starts: PPM for an Emacs that shows no TIFF.
#include "async.h"

#include "../player/player.h"

bool trel_mpv_async_use_ppm(trel_mpv_player *p, bool ppm) {
    if (p->async_running.load()) return false;
    p->pipeline.ring_ppm = ppm ? 1 : 0;
    return true;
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
