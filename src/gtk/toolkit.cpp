// Finding GTK, GLib and OpenGL in the running process.
#include "toolkit.h"

#include "../platform/platform.h"

#include <cstring>

trel_gtk_api g_gtk;

namespace {

template <typename F> bool take(const char *library, const char *name, F &slot) {
    slot = reinterpret_cast<F>(trel_process_symbol(library, name));
    return slot != nullptr;
}

// EGL and GLX as libraries that a toolkit opens for itself, often privately: they are looked up
// by file name, among the libraries loaded already.
const char *const egl_library = "libEGL.so.1";
const char *const glx_libraries[] = {"libGLX.so.0", "libGL.so.1"};

using egl_get_proc_fn = void *(*)(const char *);
using current_context_fn = void *(*)();

egl_get_proc_fn g_egl_get_proc;
egl_get_proc_fn g_glx_get_proc;

void *egl_proc(const char *name) {
    return g_egl_get_proc(name);
}

void *glx_proc(const char *name) {
    return g_glx_get_proc(name);
}

} // namespace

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
        take(nullptr, "gtk_widget_get_window", api.gtk_widget_get_window);
    if (!complete) return false;
    // Published whole: gtk_gl_area_new tells that the record is complete.
    std::memcpy(static_cast<void *>(&g_gtk), &api, sizeof api);
    return true;
}

bool trel_gl_load_current(trel_gl_api *gl) {
    *gl = trel_gl_api{};
    current_context_fn egl_current = nullptr;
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
    if (!gl->get_proc_address) return false;
    gl->glGetIntegerv =
        reinterpret_cast<decltype(gl->glGetIntegerv)>(gl->get_proc_address("glGetIntegerv"));
    gl->glClearColor =
        reinterpret_cast<decltype(gl->glClearColor)>(gl->get_proc_address("glClearColor"));
    gl->glClear = reinterpret_cast<decltype(gl->glClear)>(gl->get_proc_address("glClear"));
    return gl->glGetIntegerv && gl->glClearColor && gl->glClear;
}
