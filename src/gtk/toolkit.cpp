// Finding GTK, GLib and OpenGL in the running process.
#include "toolkit.h"

#include "../platform/platform.h"

#include <cstring>

// The table that every other file calls GTK, GLib and cairo through. It stays all zero until
// trel_gtk_load has found every entry, and is then filled in one copy.
trel_gtk_api g_gtk;

namespace {

// Looks name up and stores it in slot, cast to slot's pointer type. The result is true only when
// it was found, and slot is written on a miss too, with null.
template <typename F> bool take(const char *library, const char *name, F &slot) {
    slot = reinterpret_cast<F>(trel_process_symbol(library, name));
    return slot != nullptr;
}

// EGL and GLX as libraries that a toolkit opens for itself, often privately: they are looked up
// by file name, among the libraries loaded already.
const char *const egl_library = "libEGL.so.1";
// Tried in this order; the first library that holds a current GLX context is the one used.
const char *const glx_libraries[] = {"libGLX.so.0", "libGL.so.1"};

using egl_get_proc_fn = void *(*)(const char *);
using current_context_fn = void *(*)();

// The lookup functions that trel_gl_load_current found last. egl_proc and glx_proc call through
// them, so each later success replaces them for every record filled earlier.
egl_get_proc_fn g_egl_get_proc;
egl_get_proc_fn g_glx_get_proc;

void *egl_proc(const char *name) {
    return g_egl_get_proc(name);
}

void *glx_proc(const char *name) {
    return g_glx_get_proc(name);
}

} // namespace

// Once loaded, later calls return at once. Every entry goes into a local record first, so one
// missing name leaves g_gtk untouched and returns false, and the load may be tried again on a
// later call.
bool trel_gtk_load() {
    if (g_gtk.gtk_gl_area_new) return true;
    trel_gtk_api api{};
    bool complete =
        take(nullptr, "g_idle_add_full", api.g_idle_add_full) &&
        take(nullptr, "g_signal_connect_data", api.g_signal_connect_data) &&
        take(nullptr, "g_signal_handlers_disconnect_matched",
             api.g_signal_handlers_disconnect_matched) &&
        take(nullptr, "g_object_ref", api.g_object_ref) &&
        take(nullptr, "g_object_ref_sink", api.g_object_ref_sink) &&
        take(nullptr, "g_object_unref", api.g_object_unref) &&
        take(nullptr, "g_list_free", api.g_list_free) &&
        take(nullptr, "g_error_free", api.g_error_free) &&
        take(nullptr, "g_type_from_name", api.g_type_from_name) &&
        take(nullptr, "g_type_check_instance_is_a", api.g_type_check_instance_is_a) &&
        take(nullptr, "gtk_container_get_type", api.gtk_container_get_type) &&
        take(nullptr, "gtk_fixed_get_type", api.gtk_fixed_get_type) &&
        take(nullptr, "gtk_window_list_toplevels", api.gtk_window_list_toplevels) &&
        take(nullptr, "gtk_container_get_children", api.gtk_container_get_children) &&
        take(nullptr, "gdk_window_create_gl_context", api.gdk_window_create_gl_context) &&
        take(nullptr, "gdk_gl_context_realize", api.gdk_gl_context_realize) &&
        take(nullptr, "gdk_gl_context_make_current", api.gdk_gl_context_make_current) &&
        take(nullptr, "gdk_gl_context_clear_current", api.gdk_gl_context_clear_current) &&
        take(nullptr, "gtk_gl_area_new", api.gtk_gl_area_new) &&
        take(nullptr, "gtk_gl_area_make_current", api.gtk_gl_area_make_current) &&
        take(nullptr, "gtk_gl_area_get_error", api.gtk_gl_area_get_error) &&
        take(nullptr, "gtk_gl_area_queue_render", api.gtk_gl_area_queue_render) &&
        take(nullptr, "gtk_gl_area_set_auto_render", api.gtk_gl_area_set_auto_render) &&
        take(nullptr, "gtk_fixed_put", api.gtk_fixed_put) &&
        take(nullptr, "gtk_fixed_move", api.gtk_fixed_move) &&
        take(nullptr, "gtk_widget_set_size_request", api.gtk_widget_set_size_request) &&
        take(nullptr, "gtk_widget_set_can_focus", api.gtk_widget_set_can_focus) &&
        take(nullptr, "gtk_widget_show", api.gtk_widget_show) &&
        take(nullptr, "gtk_widget_hide", api.gtk_widget_hide) &&
        take(nullptr, "gtk_widget_realize", api.gtk_widget_realize) &&
        take(nullptr, "gtk_widget_destroy", api.gtk_widget_destroy) &&
        take(nullptr, "gtk_widget_get_realized", api.gtk_widget_get_realized) &&
        take(nullptr, "gtk_widget_get_mapped", api.gtk_widget_get_mapped) &&
        take(nullptr, "gtk_widget_get_visible", api.gtk_widget_get_visible) &&
        take(nullptr, "gtk_widget_get_allocated_width", api.gtk_widget_get_allocated_width) &&
        take(nullptr, "gtk_widget_get_allocated_height", api.gtk_widget_get_allocated_height) &&
        take(nullptr, "gtk_widget_get_scale_factor", api.gtk_widget_get_scale_factor) &&
        take(nullptr, "gtk_widget_get_parent", api.gtk_widget_get_parent) &&
        take(nullptr, "gtk_widget_get_window", api.gtk_widget_get_window) &&
        take(nullptr, "gtk_drawing_area_new", api.gtk_drawing_area_new) &&
        take(nullptr, "gtk_widget_set_has_window", api.gtk_widget_set_has_window) &&
        take(nullptr, "gtk_widget_queue_draw", api.gtk_widget_queue_draw) &&
        take(nullptr, "gtk_window_new", api.gtk_window_new) &&
        take(nullptr, "gtk_widget_translate_coordinates", api.gtk_widget_translate_coordinates) &&
        take(nullptr, "cairo_image_surface_create_for_data",
             api.cairo_image_surface_create_for_data) &&
        take(nullptr, "cairo_surface_set_device_scale", api.cairo_surface_set_device_scale) &&
        take(nullptr, "cairo_surface_finish", api.cairo_surface_finish) &&
        take(nullptr, "cairo_surface_destroy", api.cairo_surface_destroy) &&
        take(nullptr, "cairo_save", api.cairo_save) &&
        take(nullptr, "cairo_restore", api.cairo_restore) &&
        take(nullptr, "cairo_scale", api.cairo_scale) &&
        take(nullptr, "cairo_set_source_surface", api.cairo_set_source_surface) &&
        take(nullptr, "cairo_set_source_rgb", api.cairo_set_source_rgb) &&
        take(nullptr, "cairo_get_source", api.cairo_get_source) &&
        take(nullptr, "cairo_pattern_set_filter", api.cairo_pattern_set_filter) &&
        take(nullptr, "cairo_paint", api.cairo_paint);
    if (!complete) return false;
    // Published whole: gtk_gl_area_new tells that the record is complete.
    std::memcpy(static_cast<void *>(&g_gtk), &api, sizeof api);
    return true;
}

bool trel_gl_load_current(trel_gl_api *gl) {
    *gl = trel_gl_api{};
    current_context_fn egl_current = nullptr;
    // EGL is taken only when it has a context current on this thread. A libEGL that is merely
    // loaded, with no current context, falls through to the GLX libraries.
    if (take(egl_library, "eglGetCurrentContext", egl_current) && egl_current() &&
        take(egl_library, "eglGetProcAddress", g_egl_get_proc)) {
        gl->get_proc_address = egl_proc;
    } else {
        for (const char *library : glx_libraries) {
            current_context_fn glx_current = nullptr;
            if (take(library, "glXGetCurrentContext", glx_current) && glx_current() &&
                take(library, "glXGetProcAddressARB", g_glx_get_proc)) {
                gl->get_proc_address = glx_proc;
                break;
            }
        }
    }
    // With no current context in any library, or no lookup function, the result is false with
    // every field null, since the record was cleared first.
    if (!gl->get_proc_address) return false;
    gl->glGetIntegerv =
        reinterpret_cast<decltype(gl->glGetIntegerv)>(gl->get_proc_address("glGetIntegerv"));
    gl->glClearColor =
        reinterpret_cast<decltype(gl->glClearColor)>(gl->get_proc_address("glClearColor"));
    gl->glClear = reinterpret_cast<decltype(gl->glClear)>(gl->get_proc_address("glClear"));
    gl->glGetString =
        reinterpret_cast<decltype(gl->glGetString)>(gl->get_proc_address("glGetString"));
    // True only when all four GL functions were found; a record missing any of them is refused.
    return gl->glGetIntegerv && gl->glClearColor && gl->glClear && gl->glGetString;
}

namespace {

// Mesa's renderers say "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer".
bool names_software(const char *renderer) {
    // Kept in lower case. Each character of renderer is lowered by setting bit 0x20 before the
    // compare, so "Software Rasterizer" matches "software" at its first letter, and "llvmpipe
    // (LLVM …)" matches "llvmpipe".
    static const char *const words[] = {"llvmpipe", "softpipe", "swrast", "software"};
    for (const char *word : words) {
        std::size_t n = std::strlen(word);
        for (const char *c = renderer; *c; ++c) {
            std::size_t i = 0;
            // c[i] stops the compare at the end of the string, so a word that would run past it
            // never matches.
            while (i < n && c[i] && (c[i] | 0x20) == word[i])
                ++i;
            if (i == n) return true;
        }
    }
    return false;
}

} // namespace

// Makes a toplevel window that is realised but never shown, makes a GDK GL context on it current,
// and classes the text of GL_RENDERER. It returns none when the window, the context or the name
// can't be had, software when the name holds one of the words above, and hardware otherwise.
trel_gl_kind trel_gl_probe() {
    trel_gtk_widget *window = g_gtk.gtk_window_new(0); // GTK_WINDOW_TOPLEVEL
    if (!window) return trel_gl_kind::none;
    // Realising gives the window its GDK window, without which no GL context can be made.
    g_gtk.gtk_widget_realize(window);
    trel_gdk_window *gdk_window = g_gtk.gtk_widget_get_window(window);
    trel_gerror *error = nullptr;
    trel_gl_context *context =
        gdk_window ? g_gtk.gdk_window_create_gl_context(gdk_window, &error) : nullptr;
    trel_gl_kind kind = trel_gl_kind::none;
    if (context && g_gtk.gdk_gl_context_realize(context, &error)) {
        g_gtk.gdk_gl_context_make_current(context);
        trel_gl_api gl{};
        const unsigned char *name = nullptr;
        // trel_gl_load_current finds the context that GDK just made current, through EGL or GLX.
        // With no loader, name stays null and the kind stays none.
        if (trel_gl_load_current(&gl)) name = gl.glGetString(trel_gl_renderer);
        if (name)
            kind = names_software(reinterpret_cast<const char *>(name)) ? trel_gl_kind::software
                                                                        : trel_gl_kind::hardware;
        // The probe's context is left current for no one, so the code that follows is not drawing
        // into it.
        g_gtk.gdk_gl_context_clear_current();
    }
    // The error comes from whichever of the two calls failed. A context that was made but failed
    // to realise is still unreferenced below.
    if (error) g_gtk.g_error_free(error);
    if (context) g_gtk.g_object_unref(context);
    // Each probe makes and destroys a window of its own. software_for calls it each time a new
    // widget is asked for with `auto'.
    g_gtk.gtk_widget_destroy(window);
    return kind;
}
