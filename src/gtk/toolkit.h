// The GTK 3, GLib and OpenGL calls that a picture drawn in a widget needs, taken from the running
// process: an Emacs built with the pure GTK toolkit carries GTK, GLib and GObject, and GTK loads
// EGL (or GLX) once a GL widget is realised. Nothing of them is linked, and no header of theirs
// is read: the few types used are declared here by their documented layout, and everything else
// stays opaque.
//
// Threading: GTK and OpenGL are called on the thread that runs GTK's main loop, Emacs's main
// thread, only; g_idle_add_full is the one call that any thread may make.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque toolkit objects.
struct trel_gtk_widget;
struct trel_gdk_window;
struct trel_gl_context;
struct trel_cairo;
struct trel_cairo_surface;
struct trel_cairo_pattern;

// GLib's doubly linked list and error records.
struct trel_glist {
    void *data;
    trel_glist *next;
    trel_glist *prev;
};
struct trel_gerror {
    std::uint32_t domain;
    int code;
    char *message;
};

using trel_gboolean = int;
using trel_gtype = std::size_t;
using trel_gcallback = void (*)();
using trel_gsource_fn = trel_gboolean (*)(void *data);

constexpr int trel_g_priority_high_idle = 100;
// cairo's 32-bit pixels with the unused byte high: B, G, R, 0 in memory on a little-endian
// machine, libmpv's "bgr0".
constexpr int trel_cairo_format_rgb24 = 1;
constexpr int trel_cairo_filter_good = 1;
constexpr unsigned trel_g_connect_after = 1;
constexpr unsigned trel_g_signal_match_data = 16;

struct trel_gtk_api {
    // GLib and GObject
    unsigned (*g_idle_add_full)(int priority, trel_gsource_fn fn, void *data,
                                void (*notify)(void *));
    unsigned long (*g_signal_connect_data)(void *instance, const char *signal, trel_gcallback fn,
                                           void *data, void (*notify)(void *, void *),
                                           unsigned flags);
    unsigned (*g_signal_handlers_disconnect_matched)(void *instance, unsigned mask,
                                                     unsigned signal_id, std::uint32_t detail,
                                                     void *closure, void *fn, void *data);
    void *(*g_object_ref)(void *object);
    void *(*g_object_ref_sink)(void *object);
    void (*g_object_unref)(void *object);
    void (*g_list_free)(trel_glist *list);
    void (*g_error_free)(trel_gerror *error);
    trel_gtype (*g_type_from_name)(const char *name);
    trel_gboolean (*g_type_check_instance_is_a)(void *instance, trel_gtype type);
    // GTK
    trel_gtype (*gtk_container_get_type)();
    trel_gtype (*gtk_fixed_get_type)();
    trel_glist *(*gtk_window_list_toplevels)();
    trel_glist *(*gtk_container_get_children)(trel_gtk_widget *container);
    trel_gl_context *(*gdk_window_create_gl_context)(trel_gdk_window *window, trel_gerror **error);
    trel_gboolean (*gdk_gl_context_realize)(trel_gl_context *context, trel_gerror **error);
    void (*gdk_gl_context_make_current)(trel_gl_context *context);
    void (*gdk_gl_context_clear_current)();
    trel_gtk_widget *(*gtk_gl_area_new)();
    void (*gtk_gl_area_make_current)(trel_gtk_widget *area);
    trel_gerror *(*gtk_gl_area_get_error)(trel_gtk_widget *area);
    void (*gtk_gl_area_queue_render)(trel_gtk_widget *area);
    void (*gtk_gl_area_set_auto_render)(trel_gtk_widget *area, trel_gboolean auto_render);
    void (*gtk_fixed_put)(trel_gtk_widget *fixed, trel_gtk_widget *child, int x, int y);
    void (*gtk_fixed_move)(trel_gtk_widget *fixed, trel_gtk_widget *child, int x, int y);
    void (*gtk_widget_set_size_request)(trel_gtk_widget *widget, int width, int height);
    void (*gtk_widget_set_can_focus)(trel_gtk_widget *widget, trel_gboolean can_focus);
    void (*gtk_widget_show)(trel_gtk_widget *widget);
    void (*gtk_widget_hide)(trel_gtk_widget *widget);
    void (*gtk_widget_realize)(trel_gtk_widget *widget);
    void (*gtk_widget_destroy)(trel_gtk_widget *widget);
    trel_gboolean (*gtk_widget_get_realized)(trel_gtk_widget *widget);
    trel_gboolean (*gtk_widget_get_mapped)(trel_gtk_widget *widget);
    trel_gboolean (*gtk_widget_get_visible)(trel_gtk_widget *widget);
    int (*gtk_widget_get_allocated_width)(trel_gtk_widget *widget);
    int (*gtk_widget_get_allocated_height)(trel_gtk_widget *widget);
    int (*gtk_widget_get_scale_factor)(trel_gtk_widget *widget);
    trel_gtk_widget *(*gtk_widget_get_parent)(trel_gtk_widget *widget);
    trel_gdk_window *(*gtk_widget_get_window)(trel_gtk_widget *widget);
    trel_gtk_widget *(*gtk_drawing_area_new)();
    void (*gtk_widget_set_has_window)(trel_gtk_widget *widget, trel_gboolean has_window);
    void (*gtk_widget_queue_draw)(trel_gtk_widget *widget);
    trel_gtk_widget *(*gtk_window_new)(int type);
    trel_gboolean (*gtk_widget_translate_coordinates)(trel_gtk_widget *from, trel_gtk_widget *to,
                                                      int x, int y, int *to_x, int *to_y);
    // cairo, which GTK draws with
    trel_cairo_surface *(*cairo_image_surface_create_for_data)(unsigned char *data, int format,
                                                               int width, int height, int stride);
    void (*cairo_surface_set_device_scale)(trel_cairo_surface *surface, double x, double y);
    void (*cairo_surface_finish)(trel_cairo_surface *surface);
    void (*cairo_surface_destroy)(trel_cairo_surface *surface);
    void (*cairo_save)(trel_cairo *cr);
    void (*cairo_restore)(trel_cairo *cr);
    void (*cairo_scale)(trel_cairo *cr, double x, double y);
    void (*cairo_set_source_surface)(trel_cairo *cr, trel_cairo_surface *surface, double x,
                                     double y);
    void (*cairo_set_source_rgb)(trel_cairo *cr, double r, double g, double b);
    trel_cairo_pattern *(*cairo_get_source)(trel_cairo *cr);
    void (*cairo_pattern_set_filter)(trel_cairo_pattern *pattern, int filter);
    void (*cairo_paint)(trel_cairo *cr);
};

extern trel_gtk_api g_gtk;

// Fills g_gtk from the running process on the first call; true once every entry is there. A
// process without GTK 3 answers false every time, and g_gtk stays empty. Main thread.
bool trel_gtk_load();

// OpenGL of the context current on this thread: EGL's or GLX's lookup of GL's functions, the
// form libmpv's OpenGL render API asks for, and the few GL calls the module makes itself.
struct trel_gl_api {
    void *(*get_proc_address)(const char *name);
    void (*glGetIntegerv)(unsigned pname, int *data);
    void (*glClearColor)(float r, float g, float b, float a);
    void (*glClear)(unsigned mask);
    const unsigned char *(*glGetString)(unsigned name);
};

constexpr unsigned trel_gl_framebuffer_binding = 0x8CA6;
constexpr unsigned trel_gl_color_buffer_bit = 0x4000;
constexpr unsigned trel_gl_renderer = 0x1F01;

// Fills gl for the context that GTK has made current on this thread, from EGL when its context
// is current, else from GLX. False when neither has a current context or a function is missing.
// Main thread, with the context current.
bool trel_gl_load_current(trel_gl_api *gl);

// What OpenGL renders with in this process, as GL_RENDERER names it.
enum class trel_gl_kind { none, software, hardware };

// Probes OpenGL in a context made for a window of the probe's own that is never shown: a context
// made for an Emacs frame's window would have GTK paint that window with OpenGL for the rest of
// its life. software for Mesa's llvmpipe, softpipe and swrast and other renderers that call
// themselves software; none where GTK makes no GL context (GDK_GL=disable, no EGL or GLX). A
// few milliseconds; nothing is kept. Main thread, once trel_gtk_load has answered true.
trel_gl_kind trel_gl_probe();
