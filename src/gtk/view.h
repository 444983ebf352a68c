// A player's picture drawn by libmpv itself into a GTK widget laid over a window of a pure GTK
// Emacs frame: libmpv's OpenGL render API renders into a GtkGLArea's framebuffer, or its software
// render API into memory that a GtkDrawingArea paints (see software.h), and Emacs handles no
// pixel of the video.
//
// The view takes the place of the player's software render context: libmpv allows one render
// context per core. While a view exists the player's own context is gone, so the synchronous
// frame primitives, frame-ready-p and async-start answer nil; releasing the view gives the
// player a software context again. The OpenGL render context lives while the widget is
// realised (realising makes it, unrealising frees it, with the widget's GL context current), so
// a widget moved to another frame, whose GL context is another, gets a new one. The module makes
// the widget's GL context itself and holds it, as GTK lets go of its own before a handler of
// the widget's unrealisation could use it. Around every
// change of render context the core's video output is set to "null" and back, so that the video
// track stays selected and the clock and sound go on.
//
// Threading: everything here runs on Emacs's main thread, which runs GTK's main loop, except the
// update callback: libmpv calls it on its own threads, and it only schedules an idle source on
// the main loop (g_idle_add_full is thread-safe). The view record is counted: the player holds
// one reference while the view is its display, and each scheduled idle source one more, so a
// source that runs after the widget, the render context or the player has gone finds the record
// and does nothing. GTK's signal handlers run inside GTK calls and from the main loop, which
// Emacs may run while Lisp waits for input, so each handler reads the record as it is then.
#pragma once

#include "toolkit.h"

#include <atomic>
#include <cstdint>

struct trel_mpv_player;
struct mpv_render_context;
struct trel_gtk_sw;

struct trel_gtk_view {
    std::atomic<std::int32_t> refs;
    std::atomic<std::int32_t> idle_pending; // a source for libmpv's update is on its way
    // Holds one core and one record reference of the player while the view is its display; null
    // once released.
    trel_mpv_player *player;
    trel_gtk_widget *area;     // the GtkGLArea or GtkDrawingArea, referenced; null once destroyed
    trel_gtk_widget *toplevel; // the GtkWindow it was put in; compared, never dereferenced
    // The widget's GL context, made here and referenced here too, so that libmpv's context can
    // be freed in it after the widget has let go of it while being unrealised.
    trel_gl_context *context;
    mpv_render_context *gl; // libmpv's OpenGL render context; null while unrealised
    trel_gl_api gl_api;
    // The widget paints frames of libmpv's software render API rather than its OpenGL one; set
    // as the widget is made.
    bool software;
    trel_gtk_sw *sw; // the software render context and its worker; null while unrealised
    bool new_frame;  // libmpv announced a frame that the next render draws
    // The video output set aside while the player has no render context, "" when none is.
    char parked_vo[64];
    // Why the last realisation made no render context, "" when it did.
    char gl_error[160];
    // Counted on the main thread, or on the software render's worker.
    std::atomic<std::uint64_t> frames;  // new frames drawn
    std::atomic<std::uint64_t> redraws; // renders of a frame drawn before (a resize, an expose)
    std::atomic<std::uint64_t> skipped; // frames passed over while the widget was off the screen
};

// A reference to the view record, for a source scheduled on the main loop, and giving it back.
// Any thread.
void trel_gtk_view_ref(trel_gtk_view *view);
void trel_gtk_view_unref(trel_gtk_view *view);

// The player's view, or null when it has none.
trel_gtk_view *trel_gtk_view_of(trel_mpv_player *p);

// Makes p's view: its software render context goes, with the video output set aside until an
// OpenGL context takes its place. Null when memory ran out (p is then unchanged). Main thread.
trel_gtk_view *trel_gtk_view_attach(trel_mpv_player *p);

// Puts a new widget at (x, y) in fixed, width by height pixels, in the toplevel window, and
// realises it, which makes libmpv's render context: a GL widget with an OpenGL one, or with
// software set a drawing area with a software one. False when no render context could be made:
// the widget is destroyed again, and view->gl_error says why. Main thread.
bool trel_gtk_view_put(trel_gtk_view *view, trel_gtk_widget *toplevel, trel_gtk_widget *fixed,
                       int x, int y, int width, int height, bool software);

// Takes the widget off the screen; frames are passed over undrawn until it is shown again.
// Main thread.
void trel_gtk_view_hide(trel_gtk_view *view);

// Destroys the widget, if any: its render context goes first, with the video output set aside.
// Main thread.
void trel_gtk_view_drop_widget(trel_gtk_view *view);

// Ends p's view and gives p a software render context again, with its video output back.
// False when libmpv refused the software context (the player then has none). Main thread.
bool trel_gtk_view_detach(trel_mpv_player *p);

// Records the calling thread as the one that runs GTK, once a primitive has found it to be
// Emacs's main thread.
void trel_gtk_note_main_thread();
