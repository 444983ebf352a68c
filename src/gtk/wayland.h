// The software picture shown as a Wayland subsurface of the frame's window, in shared-memory
// buffers of its own, as mpv's own output to shared memory shows its picture: a new frame is one
// commit of the subsurface, and GTK paints nothing for it. GTK 3 paints a window on Wayland into
// a new shared-memory buffer at each paint, whose pages the kernel zeroes and maps one by one,
// and copies the rest of the window into it: at 30 frames a second that cost the main thread
// more than all else. The subsurface takes no input: the pointer's events go to the window
// under it, Emacs's.
//
// Nothing of libwayland-client is linked: its functions and its interface records are taken from
// the running process, where GDK's Wayland backend loaded them, and requests are sent with
// wl_proxy_marshal_flags by the opcodes of the core protocol, which never change.
//
// Threading: made, moved and freed on the main thread; buffers taken and committed on the
// software render's worker, hidden from either, the caller keeping commits and hiding apart.
// libwayland-client sends requests from any thread. The picture's objects have an event queue
// of their own, whose events (buffer releases) GDK's main loop reads and the worker dispatches.
#pragma once

#include "toolkit.h"

struct trel_wl_picture;

// Makes a subsurface of toplevel's window for a picture of scale device pixels per pixel. Null
// where GDK does not run on Wayland, or libwayland-client or the compositor lacks what it needs.
// Main thread.
trel_wl_picture *trel_wl_picture_new(trel_gtk_widget *toplevel, int scale);

// Destroys the subsurface and its buffers. Main thread, once the worker has ended.
void trel_wl_picture_free(trel_wl_picture *picture);

// Puts the subsurface at (x, y) of toplevel's window, made anew under it when the window has a
// new surface (GTK 3 makes one each time a window is shown again). Takes effect when the window
// next commits its surface. Main thread.
void trel_wl_picture_move(trel_wl_picture *picture, trel_gtk_widget *toplevel, int x, int y);

// Takes the picture off the screen until a buffer is shown again. Any thread.
void trel_wl_picture_hide(trel_wl_picture *picture);

// A buffer of width x height device pixels that the compositor does not read, its pixels B, G,
// R, A in memory (Wayland's ARGB8888, libmpv's "bgra") and opaque, its row length in *stride;
// null when every buffer is still the compositor's. The worker.
unsigned char *trel_wl_picture_buffer(trel_wl_picture *picture, int width, int height, int *stride);

// Shows the buffer last taken. The worker.
void trel_wl_picture_show(trel_wl_picture *picture);
