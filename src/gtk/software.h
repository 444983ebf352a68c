// A player's picture rendered by libmpv's software render API into memory that a GTK drawing
// area paints with cairo. Where OpenGL itself renders on the processor (Mesa's llvmpipe), the GL
// widget pays for rendering libmpv's frame through llvmpipe and for GTK painting the whole window
// with OpenGL from then on; here libmpv converts each frame once, as mpv's own output to shared
// memory does, and GTK paints the window with cairo, as it paints Emacs.
//
// Threading: once the worker runs, it alone calls the render context's update and render
// functions; the main thread makes the context before the worker starts and frees it after the
// worker has ended. The worker renders into a buffer of its own and swaps it, under the lock,
// with the ready one, then schedules an idle source on GTK's main loop; that source, on the main
// thread, swaps the ready buffer with the one the widget paints and queues a draw. The draw
// handler paints that buffer, which only the main thread touches. libmpv's update callback, on
// its own threads, only wakes the worker.
#pragma once

#include "toolkit.h"

struct trel_gtk_view;
struct trel_gtk_sw;

// Makes view's software render context and starts its worker, for a widget being realised; the
// picture is drawn at width x height device pixels, scale of them a pixel, while shown: in a
// Wayland subsurface of the view's toplevel window where GDK runs on Wayland (see wayland.h),
// else painted by the widget. False when libmpv refuses the context or no thread can be made
// (view->gl_error says which); view->sw stays null. Main thread.
bool trel_gtk_sw_start(trel_gtk_view *view, int width, int height, bool shown, int scale);

// Ends view's worker, frees its render context and its buffers, for a widget being unrealised;
// the video output must have been set aside. Nothing when view has none. Main thread.
void trel_gtk_sw_stop(trel_gtk_view *view);

// The widget's size in device pixels, whether it is on the screen, and its place (x, y) in
// toplevel: a frame is drawn again at a new size, and frames that come while it is off the
// screen are passed over. True when the picture is a subsurface, which takes a new place when
// the window next commits its surface. Main thread.
bool trel_gtk_sw_configure(trel_gtk_sw *sw, int width, int height, bool shown,
                           trel_gtk_widget *toplevel, int x, int y);

// Paints the newest frame over the widget's width x height (logical pixels) on cr, scaled while a
// frame of another size is all there is; black before the first; nothing when the picture is a
// subsurface. Main thread, from the draw handler.
void trel_gtk_sw_paint(trel_gtk_sw *sw, trel_cairo *cr, int width, int height, int scale);
