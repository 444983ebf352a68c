// The view's life: its record and references, the widget's signals, rendering, and the hand-over
// between the player's software render context and libmpv's OpenGL one.
#include "view.h"

#include "software.h"

#include "../lifecycle/lifecycle.h"
#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <mpv/render_gl.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The thread that runs GTK, once a primitive has found it; 0 before.
std::uintptr_t g_main_thread = 0;

// Makes the widget's GL context current for the calls made outside its render signal. GDK keeps
// its own note of the current context and skips the switch when the note names this one, but
// its painting can leave another context current behind that note: libmpv's calls would then
// reach the window's painting context and delete its objects. Clearing first makes the switch
// real.
void make_current(trel_gtk_view *v) {
    g_gtk.gdk_gl_context_clear_current();
    g_gtk.gdk_gl_context_make_current(v->context);
}

// The video output goes to "null" while the player has no render context: freeing a context
// that a video output still uses would deselect the video track, and end the playback of a file
// without sound.
void park_vo(trel_gtk_view *v) {
    trel_mpv_player *p = v->player;
    if (!p || !p->mpv || v->parked_vo[0]) return;
    char *vo = g_mpv.mpv_get_property_string(p->mpv, "vo");
    bool in_use = vo && vo[0] && std::strcmp(vo, "null") != 0;
    if (in_use) {
        // A list too long to keep is the render API's own output in any useful form.
        if (std::strlen(vo) < sizeof v->parked_vo)
            std::snprintf(v->parked_vo, sizeof v->parked_vo, "%s", vo);
        else
            std::snprintf(v->parked_vo, sizeof v->parked_vo, "libmpv");
    }
    if (vo) g_mpv.mpv_free(vo);
    if (in_use) g_mpv.mpv_set_property_string(p->mpv, "vo", "null");
}

void unpark_vo(trel_gtk_view *v) {
    trel_mpv_player *p = v->player;
    if (!p || !p->mpv || !v->parked_vo[0]) return;
    g_mpv.mpv_set_property_string(p->mpv, "vo", v->parked_vo);
    v->parked_vo[0] = '\0';
}

void *gl_proc(void *ctx, const char *name) {
    return static_cast<trel_gl_api *>(ctx)->get_proc_address(name);
}

// Frames announced while the widget is off the screen are passed over without drawing, so that
// libmpv's video output never waits for a render that will not come.
void skip_frame(trel_gtk_view *v) {
    int skip = 1, block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_render(v->gl, params) >= 0) ++v->skipped;
}

trel_gboolean on_idle(void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    v->idle_pending.store(0);
    if (v->gl && v->area) {
        make_current(v);
        std::uint64_t flags = g_mpv.mpv_render_context_update(v->gl);
        if (flags & MPV_RENDER_UPDATE_FRAME) {
            if (g_gtk.gtk_widget_get_mapped(v->area)) {
                v->new_frame = true;
                g_gtk.gtk_gl_area_queue_render(v->area);
            } else {
                skip_frame(v);
            }
        }
    }
    trel_gtk_view_unref(v);
    return 0; // G_SOURCE_REMOVE
}

// libmpv's threads: one idle source at a time carries the update to the main loop.
void on_update(void *ctx) {
    auto *v = static_cast<trel_gtk_view *>(ctx);
    if (v->idle_pending.exchange(1) != 0) return;
    trel_gtk_view_ref(v);
    g_gtk.g_idle_add_full(trel_g_priority_high_idle, on_idle, v, nullptr);
}

trel_gboolean on_render(trel_gtk_widget *area, trel_gl_context *, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    if (!v->gl) {
        if (v->gl_api.glClear) {
            v->gl_api.glClearColor(0, 0, 0, 1);
            v->gl_api.glClear(trel_gl_color_buffer_bit);
        }
        return 1;
    }
    // The area's own framebuffer is bound while it renders; its size is in device pixels.
    int fbo = 0;
    v->gl_api.glGetIntegerv(trel_gl_framebuffer_binding, &fbo);
    int scale = g_gtk.gtk_widget_get_scale_factor(area);
    mpv_opengl_fbo target{fbo, g_gtk.gtk_widget_get_allocated_width(area) * scale,
                          g_gtk.gtk_widget_get_allocated_height(area) * scale, 0};
    // GL's rows run from the bottom up; the render never waits for the frame's display time,
    // which would hold Emacs's main thread.
    int flip = 1, block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_render(v->gl, params) >= 0) {
        if (v->new_frame)
            ++v->frames;
        else
            ++v->redraws;
    }
    v->new_frame = false;
    return 1;
}

// The widget asks for its GL context while it is realised; it gets one the view holds as well.
// Null leaves it to GTK's own way, which then fails too and says why.
trel_gl_context *on_create_context(trel_gtk_widget *area, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    trel_gdk_window *window = g_gtk.gtk_widget_get_window(area);
    trel_gerror *error = nullptr;
    trel_gl_context *context =
        window ? g_gtk.gdk_window_create_gl_context(window, &error) : nullptr;
    if (context && !g_gtk.gdk_gl_context_realize(context, &error)) {
        g_gtk.g_object_unref(context);
        context = nullptr;
    }
    if (error) g_gtk.g_error_free(error);
    if (!context) return nullptr;
    if (v->context) g_gtk.g_object_unref(v->context);
    v->context = static_cast<trel_gl_context *>(g_gtk.g_object_ref(context));
    return context; // the widget's reference
}

// After GTK's own handler, which asked for the widget's GL context.
void on_realize(trel_gtk_widget *area, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    if (v->gl || v->sw || !v->player || !v->player->mpv) return;
    if (v->software) {
        // Drawn once the widget is laid out and mapped, which tell its size and that it shows.
        if (trel_gtk_sw_start(v, 0, 0, false, g_gtk.gtk_widget_get_scale_factor(area)))
            unpark_vo(v);
        return;
    }
    if (trel_gerror *error = g_gtk.gtk_gl_area_get_error(area)) {
        std::snprintf(v->gl_error, sizeof v->gl_error, "%s",
                      error->message ? error->message : "GTK made no GL context");
        return;
    }
    if (!v->context) {
        std::snprintf(v->gl_error, sizeof v->gl_error, "GTK made no GL context");
        return;
    }
    make_current(v);
    if (!trel_gl_load_current(&v->gl_api)) {
        std::snprintf(v->gl_error, sizeof v->gl_error, "no EGL or GLX context is current");
        return;
    }
    char api[] = "opengl";
    mpv_opengl_init_params init{gl_proc, &v->gl_api};
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *ctx = nullptr;
    int status = g_mpv.mpv_render_context_create(&ctx, v->player->mpv, params);
    if (status < 0) {
        std::snprintf(v->gl_error, sizeof v->gl_error, "libmpv's OpenGL render context: %s",
                      g_mpv.mpv_error_string(status));
        return;
    }
    v->gl_error[0] = '\0';
    v->gl = ctx;
    g_mpv.mpv_render_context_set_update_callback(ctx, on_update, v);
    unpark_vo(v);
}

// GTK's own handler has run already and let go of the widget's GL context; the view's
// reference keeps it for libmpv's last calls.
void on_unrealize(trel_gtk_widget *, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    if (v->sw) {
        park_vo(v);
        trel_gtk_sw_stop(v);
        return;
    }
    if (!v->context) return;
    if (v->gl) {
        make_current(v);
        // Also when the player closes: a context freed under a video output that still uses it
        // has libmpv tear the output down through calls of its own on this thread, after which
        // GTK paints the window no more.
        park_vo(v);
        // libmpv calls the update callback no more once this returns; an idle source already
        // on its way finds no context.
        g_mpv.mpv_render_context_free(v->gl);
        v->gl = nullptr;
        v->new_frame = false;
    }
    g_gtk.gdk_gl_context_clear_current();
    g_gtk.g_object_unref(v->context);
    v->context = nullptr;
}

// The drawing area's own signals, on the main thread.
trel_gboolean on_draw(trel_gtk_widget *area, trel_cairo *cr, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    int width = g_gtk.gtk_widget_get_allocated_width(area);
    int height = g_gtk.gtk_widget_get_allocated_height(area);
    if (v->sw) {
        trel_gtk_sw_paint(v->sw, cr, width, height, g_gtk.gtk_widget_get_scale_factor(area));
    } else {
        g_gtk.cairo_set_source_rgb(cr, 0, 0, 0);
        g_gtk.cairo_paint(cr);
    }
    return 1;
}

// Its size in device pixels, whether it is on the screen and where, as the worker draws for them.
void configure_sw(trel_gtk_widget *area, trel_gtk_view *v) {
    if (!v->sw || !v->toplevel) return;
    int scale = g_gtk.gtk_widget_get_scale_factor(area);
    int x = 0, y = 0;
    bool mapped = g_gtk.gtk_widget_get_mapped(area) != 0;
    if (mapped) g_gtk.gtk_widget_translate_coordinates(area, v->toplevel, 0, 0, &x, &y);
    // A subsurface takes its new place when the window commits: a draw of the area has it do so.
    if (trel_gtk_sw_configure(v->sw, g_gtk.gtk_widget_get_allocated_width(area) * scale,
                              g_gtk.gtk_widget_get_allocated_height(area) * scale, mapped,
                              v->toplevel, x, y) &&
        mapped)
        g_gtk.gtk_widget_queue_draw(area);
}

void on_size_allocate(trel_gtk_widget *area, void *, void *data) {
    configure_sw(area, static_cast<trel_gtk_view *>(data));
}

// After GTK's own handlers, which change what gtk_widget_get_mapped answers.
void on_map_change(trel_gtk_widget *area, void *data) {
    configure_sw(area, static_cast<trel_gtk_view *>(data));
}

// The widget goes: by the view's own hand, or with its frame.
void on_destroy(trel_gtk_widget *area, void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    if (v->area != area) return;
    g_gtk.g_signal_handlers_disconnect_matched(area, trel_g_signal_match_data, 0, 0, nullptr,
                                               nullptr, v);
    v->area = nullptr;
    v->toplevel = nullptr;
    g_gtk.g_object_unref(area);
}

void connect(trel_gtk_widget *area, const char *signal, trel_gcallback fn, trel_gtk_view *v,
             unsigned flags) {
    g_gtk.g_signal_connect_data(area, signal, fn, v, nullptr, flags);
}

// Gives up the view's hold on its player and the player's reference to the view.
void finish(trel_gtk_view *v) {
    trel_gtk_view_drop_widget(v);
    trel_mpv_player *p = v->player;
    v->player = nullptr;
    trel_mpv_drop_mpv_ref(p);
    trel_mpv_drop_ref(p);
    trel_gtk_view_unref(v);
}

trel_gboolean finish_on_main_thread(void *data) {
    finish(static_cast<trel_gtk_view *>(data));
    return 0;
}

// The player's teardown. A player closed by the collector on a thread other than GTK's hands
// its widget to the main loop, and the view's core reference keeps the core until the render
// context has gone there.
void release_display(trel_mpv_player *p) {
    auto *v = static_cast<trel_gtk_view *>(p->display);
    p->display = nullptr;
    p->display_release = nullptr;
    if (!v) return;
    if (trel_thread_self_id() == g_main_thread)
        finish(v);
    else
        g_gtk.g_idle_add_full(trel_g_priority_high_idle, finish_on_main_thread, v, nullptr);
}

} // namespace

void trel_gtk_view_ref(trel_gtk_view *v) {
    v->refs.fetch_add(1);
}

void trel_gtk_view_unref(trel_gtk_view *v) {
    if (v->refs.fetch_sub(1) - 1 == 0) delete v;
}

void trel_gtk_note_main_thread() {
    g_main_thread = trel_thread_self_id();
}

trel_gtk_view *trel_gtk_view_of(trel_mpv_player *p) {
    return p->display_release == release_display ? static_cast<trel_gtk_view *>(p->display)
                                                 : nullptr;
}

trel_gtk_view *trel_gtk_view_attach(trel_mpv_player *p) {
    auto *v = new (std::nothrow) trel_gtk_view();
    if (!v) return nullptr;
    v->refs.store(1);
    v->player = p;
    p->mpv_refs.fetch_add(1);
    p->refs.fetch_add(1);
    park_vo(v);
    trel_mpv_detach_sw_render(p);
    p->display = v;
    p->display_release = release_display;
    return v;
}

bool trel_gtk_view_put(trel_gtk_view *v, trel_gtk_widget *toplevel, trel_gtk_widget *fixed, int x,
                       int y, int width, int height, bool software) {
    v->gl_error[0] = '\0';
    v->software = software;
    trel_gtk_widget *area = software ? g_gtk.gtk_drawing_area_new() : g_gtk.gtk_gl_area_new();
    if (!area) {
        std::snprintf(v->gl_error, sizeof v->gl_error, "GTK made no widget");
        return false;
    }
    g_gtk.g_object_ref_sink(area);
    // Keys stay with Emacs: the area takes no focus, and having no window of its own, it lets
    // the pointer's events fall to the Emacs area under it.
    g_gtk.gtk_widget_set_can_focus(area, 0);
    if (software) {
        // A drawing area makes a window of its own unless told.
        g_gtk.gtk_widget_set_has_window(area, 0);
    } else {
        // Rendered for a new frame or a new size only: when Emacs redraws the window around
        // it, GTK shows the last render again.
        g_gtk.gtk_gl_area_set_auto_render(area, 0);
    }
    v->area = area;
    v->toplevel = toplevel;
    connect(area, "realize", reinterpret_cast<trel_gcallback>(on_realize), v, trel_g_connect_after);
    connect(area, "unrealize", reinterpret_cast<trel_gcallback>(on_unrealize), v, 0);
    connect(area, "destroy", reinterpret_cast<trel_gcallback>(on_destroy), v, 0);
    if (software) {
        connect(area, "draw", reinterpret_cast<trel_gcallback>(on_draw), v, 0);
        connect(area, "size-allocate", reinterpret_cast<trel_gcallback>(on_size_allocate), v,
                trel_g_connect_after);
        connect(area, "map", reinterpret_cast<trel_gcallback>(on_map_change), v,
                trel_g_connect_after);
        connect(area, "unmap", reinterpret_cast<trel_gcallback>(on_map_change), v,
                trel_g_connect_after);
    } else {
        connect(area, "create-context", reinterpret_cast<trel_gcallback>(on_create_context), v, 0);
        connect(area, "render", reinterpret_cast<trel_gcallback>(on_render), v, 0);
    }
    g_gtk.gtk_widget_set_size_request(area, width, height);
    g_gtk.gtk_fixed_put(fixed, area, x, y);
    g_gtk.gtk_widget_realize(area);
    if (v->gl || v->sw) return true;
    if (!v->gl_error[0])
        std::snprintf(v->gl_error, sizeof v->gl_error, "the GL widget was not realised");
    trel_gtk_view_drop_widget(v);
    return false;
}

void trel_gtk_view_hide(trel_gtk_view *v) {
    if (!v->area) return;
    g_gtk.gtk_widget_hide(v->area);
    // A frame announced for a render that will not come now is passed over at once.
    if (v->gl && v->new_frame) {
        make_current(v);
        skip_frame(v);
        v->new_frame = false;
    }
}

void trel_gtk_view_drop_widget(trel_gtk_view *v) {
    if (!v->area) return;
    g_gtk.gtk_widget_destroy(v->area);
    // The destroy handler let go of it; should GTK not have said so, it is let go here.
    if (v->area) on_destroy(v->area, v);
}

bool trel_gtk_view_detach(trel_mpv_player *p) {
    trel_gtk_view *v = trel_gtk_view_of(p);
    if (!v) return false;
    p->display = nullptr;
    p->display_release = nullptr;
    trel_gtk_view_drop_widget(v);
    bool ok = trel_mpv_attach_sw_render(p);
    // Without a render context the video output stays set aside: libmpv's own would fail and
    // take the video track with it.
    if (ok) unpark_vo(v);
    finish(v);
    return ok;
}
