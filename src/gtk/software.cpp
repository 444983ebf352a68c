// The software picture: libmpv's software render API on a worker thread, three buffers handed
// from the worker to GTK's main loop, and cairo painting the newest one.
#include "software.h"

#include "view.h"
#include "wayland.h"

#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <mpv/render.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

// A frame in cairo's RGB24 layout (libmpv's "bgr0"), its rows 64-byte aligned as libmpv's
// converters like them; width 0 until one is drawn.
struct picture {
    unsigned char *data = nullptr;
    std::uint64_t cap = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// How long stopping waits for a render in progress. A render never waits for a frame's time, so
// this is only ever reached by a render that hangs.
constexpr std::uint32_t stop_wait_ms = 10000;

} // namespace

struct trel_gtk_sw {
    trel_gtk_view *view;
    mpv_render_context *ctx;
    // Where GDK runs on Wayland, the subsurface the worker shows its frames in; else null, and
    // the widget paints them.
    trel_wl_picture *wl;
    trel_thread *worker;
    trel_mutex lock;
    trel_cond wake;
    // The core's video-timing-offset before the widget set its own, "" when it set none.
    char timing_offset[32];
    // Under lock.
    bool stop;
    bool announced;    // libmpv's update callback came
    bool again;        // the frame is to be drawn again: a new size, or on the screen again
    bool shown;        // the widget is on the screen
    bool fresh;        // ready holds a frame the widget has not painted
    bool idle_pending; // a source that takes it is on its way
    int width;         // the widget's size in device pixels
    int height;
    picture ready;
    // The worker's own.
    picture back;
    // The main thread's own: what the widget paints.
    picture front;
};

namespace {

void free_picture(picture *p) {
    trel_frame_buffer_free(p->data);
    *p = picture{};
}

// libmpv's threads.
void on_update(void *ctx) {
    auto *sw = static_cast<trel_gtk_sw *>(ctx);
    trel_mutex_lock(&sw->lock);
    sw->announced = true;
    trel_cond_signal(&sw->wake);
    trel_mutex_unlock(&sw->lock);
}

// The main thread: the newest frame becomes the one the widget paints.
trel_gboolean take_ready(void *data) {
    auto *v = static_cast<trel_gtk_view *>(data);
    trel_gtk_sw *sw = v->sw; // null, or another record, once the widget went meanwhile
    bool fresh = false;
    if (sw) {
        trel_mutex_lock(&sw->lock);
        sw->idle_pending = false;
        if (sw->fresh) {
            std::swap(sw->front, sw->ready);
            sw->fresh = false;
            fresh = true;
        }
        trel_mutex_unlock(&sw->lock);
    }
    if (fresh && v->area) g_gtk.gtk_widget_queue_draw(v->area);
    trel_gtk_view_unref(v);
    return 0; // G_SOURCE_REMOVE
}

// The worker: the current frame at width x height into data, its rows stride bytes apart, its
// pixels in libmpv's format.
bool render_into(trel_gtk_sw *sw, unsigned char *data, int width, int height, int stride,
                 const char *pixels) {
    int size[2] = {width, height};
    char format[8];
    std::snprintf(format, sizeof format, "%s", pixels);
    std::size_t stride_param = static_cast<std::size_t>(stride);
    // The worker may wait: the frame comes video-timing-offset ahead of its time, is rendered,
    // and shown once its time has come, as mpv's own outputs show theirs.
    int block = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride_param},
                                 {MPV_RENDER_PARAM_SW_POINTER, data},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_render(sw->ctx, params) < 0) return false;
    g_mpv.mpv_render_context_report_swap(sw->ctx);
    return true;
}

// The worker: the current frame into its own buffer, for the widget to paint.
bool render(trel_gtk_sw *sw, int width, int height) {
    std::uint64_t stride = (static_cast<std::uint64_t>(width) * 4 + 63) & ~std::uint64_t(63);
    std::uint64_t need = stride * static_cast<std::uint64_t>(height);
    picture &back = sw->back;
    if (back.cap < need) {
        unsigned char *grown = trel_frame_buffer_alloc(need);
        if (!grown) return false;
        trel_frame_buffer_free(back.data);
        back.data = grown;
        back.cap = need;
    }
    if (!render_into(sw, back.data, width, height, static_cast<int>(stride), "bgr0")) return false;
    back.width = width;
    back.height = height;
    back.stride = static_cast<int>(stride);
    return true;
}

// Frames announced while the widget is off the screen are passed over without drawing, so that
// libmpv's video output never waits for a render that will not come.
void skip(trel_gtk_sw *sw) {
    int skip_rendering = 1, block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip_rendering},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_render(sw->ctx, params) >= 0) ++sw->view->skipped;
}

// The worker: the current frame into a buffer of the subsurface, or of its own for the widget to
// paint. frame says it is a new one: passed over when the compositor holds every buffer.
bool draw(trel_gtk_sw *sw, int width, int height, bool frame) {
    if (!sw->wl) return render(sw, width, height);
    int stride = 0;
    unsigned char *buffer = trel_wl_picture_buffer(sw->wl, width, height, &stride);
    if (buffer) return render_into(sw, buffer, width, height, stride, "bgra");
    if (frame) skip(sw);
    return false;
}

unsigned work(void *arg) {
    auto *sw = static_cast<trel_gtk_sw *>(arg);
    trel_mutex_lock(&sw->lock);
    for (;;) {
        while (!sw->stop && !sw->announced && !sw->again)
            trel_cond_wait(&sw->wake, &sw->lock);
        if (sw->stop) break;
        bool announced = sw->announced, again = sw->again, shown = sw->shown;
        int width = sw->width, height = sw->height;
        sw->announced = sw->again = false;
        trel_mutex_unlock(&sw->lock);

        bool frame =
            announced && (g_mpv.mpv_render_context_update(sw->ctx) & MPV_RENDER_UPDATE_FRAME) != 0;
        bool drawn = false;
        if (!shown || width < 1 || height < 1) {
            if (frame) skip(sw);
        } else if (frame || again) {
            drawn = draw(sw, width, height, frame);
        }
        if (drawn) ++(frame ? sw->view->frames : sw->view->redraws);

        trel_mutex_lock(&sw->lock);
        if (drawn && sw->wl) {
            // Not once the widget has left the screen meanwhile.
            if (sw->shown) trel_wl_picture_show(sw->wl);
        } else if (drawn) {
            std::swap(sw->back, sw->ready);
            sw->fresh = true;
            if (!sw->idle_pending) {
                sw->idle_pending = true;
                trel_gtk_view_ref(sw->view);
                g_gtk.g_idle_add_full(trel_g_priority_high_idle, take_ready, sw->view, nullptr);
            }
        }
    }
    trel_mutex_unlock(&sw->lock);
    return 0;
}

// The player's own frames come at their time (the module's video-timing-offset of 0), for
// renders that must not wait; the worker may, and takes them mpv's 50 ms ahead, so that a render
// delayed by a busy machine still shows its frame on time rather than have libmpv drop it.
void hand_frames_ahead(trel_gtk_sw *sw, mpv_handle *mpv) {
    char *offset = g_mpv.mpv_get_property_string(mpv, "video-timing-offset");
    if (offset && std::strlen(offset) < sizeof sw->timing_offset) {
        std::snprintf(sw->timing_offset, sizeof sw->timing_offset, "%s", offset);
        g_mpv.mpv_set_property_string(mpv, "video-timing-offset", "0.050");
    }
    if (offset) g_mpv.mpv_free(offset);
}

void hand_frames_back(trel_gtk_sw *sw, mpv_handle *mpv) {
    if (!sw->timing_offset[0] || !mpv) return;
    g_mpv.mpv_set_property_string(mpv, "video-timing-offset", sw->timing_offset);
    sw->timing_offset[0] = '\0';
}

void destroy(trel_gtk_sw *sw) {
    free_picture(&sw->back);
    free_picture(&sw->ready);
    free_picture(&sw->front);
    trel_cond_destroy(&sw->wake);
    trel_mutex_destroy(&sw->lock);
    delete sw;
}

} // namespace

bool trel_gtk_sw_start(trel_gtk_view *view, int width, int height, bool shown, int scale) {
    auto *sw = new (std::nothrow) trel_gtk_sw();
    if (!sw) {
        std::snprintf(view->gl_error, sizeof view->gl_error, "out of memory");
        return false;
    }
    sw->view = view;
    sw->width = width;
    sw->height = height;
    sw->shown = shown;
    trel_mutex_init(&sw->lock);
    trel_cond_init(&sw->wake);
    char api[] = "sw";
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    int status = g_mpv.mpv_render_context_create(&sw->ctx, view->player->mpv, params);
    if (status < 0) {
        std::snprintf(view->gl_error, sizeof view->gl_error, "libmpv's software render context: %s",
                      g_mpv.mpv_error_string(status));
        destroy(sw);
        return false;
    }
    sw->wl = trel_wl_picture_new(view->toplevel, scale);
    hand_frames_ahead(sw, view->player->mpv);
    g_mpv.mpv_render_context_set_update_callback(sw->ctx, on_update, sw);
    sw->worker = trel_thread_start(work, sw);
    if (!sw->worker) {
        std::snprintf(view->gl_error, sizeof view->gl_error, "no thread could be made");
        g_mpv.mpv_render_context_free(sw->ctx);
        trel_wl_picture_free(sw->wl);
        hand_frames_back(sw, view->player->mpv);
        destroy(sw);
        return false;
    }
    view->gl_error[0] = '\0';
    view->sw = sw;
    return true;
}

void trel_gtk_sw_stop(trel_gtk_view *view) {
    trel_gtk_sw *sw = view->sw;
    if (!sw) return;
    view->sw = nullptr;
    trel_mutex_lock(&sw->lock);
    sw->stop = true;
    trel_cond_signal(&sw->wake);
    trel_mutex_unlock(&sw->lock);
    // A worker still inside libmpv keeps its record and its context: freeing them under it
    // would crash Emacs, and waiting on would hang it.
    if (!trel_thread_join(sw->worker, stop_wait_ms)) {
        trel_thread_close(sw->worker);
        return;
    }
    trel_thread_close(sw->worker);
    // libmpv calls the update callback no more once this returns.
    g_mpv.mpv_render_context_free(sw->ctx);
    trel_wl_picture_free(sw->wl);
    if (view->player) hand_frames_back(sw, view->player->mpv);
    destroy(sw);
}

bool trel_gtk_sw_configure(trel_gtk_sw *sw, int width, int height, bool shown,
                           trel_gtk_widget *toplevel, int x, int y) {
    trel_mutex_lock(&sw->lock);
    if (sw->wl) {
        if (shown)
            trel_wl_picture_move(sw->wl, toplevel, x, y);
        else if (sw->shown)
            trel_wl_picture_hide(sw->wl);
    }
    bool changed = width != sw->width || height != sw->height || (shown && !sw->shown);
    sw->width = width;
    sw->height = height;
    sw->shown = shown;
    if (changed && shown) {
        sw->again = true;
        trel_cond_signal(&sw->wake);
    }
    trel_mutex_unlock(&sw->lock);
    return sw->wl != nullptr;
}

void trel_gtk_sw_paint(trel_gtk_sw *sw, trel_cairo *cr, int width, int height, int scale) {
    // The subsurface above shows the picture: what Emacs drew beneath stays.
    if (sw->wl) return;
    const picture &f = sw->front;
    if (f.width < 1 || scale < 1) {
        g_gtk.cairo_set_source_rgb(cr, 0, 0, 0);
        g_gtk.cairo_paint(cr);
        return;
    }
    trel_cairo_surface *surface = g_gtk.cairo_image_surface_create_for_data(
        f.data, trel_cairo_format_rgb24, f.width, f.height, f.stride);
    g_gtk.cairo_surface_set_device_scale(surface, scale, scale);
    bool exact = f.width == width * scale && f.height == height * scale;
    g_gtk.cairo_save(cr);
    // A frame of the size before a resize stands in, stretched, until one of the new size comes.
    if (!exact)
        g_gtk.cairo_scale(cr, static_cast<double>(width) * scale / f.width,
                          static_cast<double>(height) * scale / f.height);
    g_gtk.cairo_set_source_surface(cr, surface, 0, 0);
    if (!exact) g_gtk.cairo_pattern_set_filter(g_gtk.cairo_get_source(cr), trel_cairo_filter_good);
    g_gtk.cairo_paint(cr);
    g_gtk.cairo_restore(cr);
    // Finished before it goes: nothing of cairo may read the buffer once the worker reuses it.
    g_gtk.cairo_surface_finish(surface);
    g_gtk.cairo_surface_destroy(surface);
}
