// The primitives of a picture that libmpv draws into a GTK widget over a window of a pure GTK
// Emacs frame (see view.h). They run on Emacs's main thread only, and refuse elsewhere.
#pragma once

#include "../lisp/lisp.h"

// (trel-video-mpv--native-gtk-place PLAYER WINDOW-ID X Y WIDTH HEIGHT &optional RENDERER)
emacs_value f_gtk_place(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
// (trel-video-mpv--native-gtk-hide PLAYER)
emacs_value f_gtk_hide(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
// (trel-video-mpv--native-gtk-release PLAYER)
emacs_value f_gtk_release(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
// (trel-video-mpv--native-gtk-stats PLAYER)
emacs_value f_gtk_stats(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
