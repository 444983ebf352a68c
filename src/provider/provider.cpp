// The provider's lifecycle, rendering and registration.
#include "provider.h"

#include "../frames/frames.h"
#include "../lifecycle/lifecycle.h"
#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// Gives back the two references the claim handed over.
void release_claim(trel_mpv_player *p) {
    trel_mpv_drop_mpv_ref(p);
    trel_mpv_drop_ref(p);
}

// Creates the render context on the host's Direct3D 11 device, which is handed over inside a
// record holding one pointer. On any failure render_ctx is reset to null, so create can fall back
// to the software context.
bool make_d3d11_context(trel_mpv_provider *pv, const ovix_target *target) {
    char api[] = "d3d11";
    void *device_record[1] = {target->device};
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                 {static_cast<mpv_render_param_type>(21), device_record},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    int r = g_mpv.mpv_render_context_create(&pv->render_ctx, pv->player->mpv, params);
    if (r >= 0 && pv->render_ctx) return true;
    pv->render_ctx = nullptr;
    return false;
}

// Before the software context is made, the core is set to copy-back decoding and a fast bilinear
// scaler. The setters' results are not checked, so a refused property leaves the core's own value
// in place.
bool make_sw_context(trel_mpv_provider *pv) {
    mpv_handle *core = pv->player->mpv;
    g_mpv.mpv_set_property_string(core, "hwdec", "auto-copy");
    g_mpv.mpv_set_property_string(core, "sws-allow-zimg", "no");
    g_mpv.mpv_set_property_string(core, "sws-scaler", "fast-bilinear");
    g_mpv.mpv_set_property_string(core, "sws-fast", "yes");
    char api[] = "sw";
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    int r = g_mpv.mpv_render_context_create(&pv->render_ctx, core, params);
    if (r >= 0 && pv->render_ctx) return true;
    pv->render_ctx = nullptr;
    return false;
}

// The host's display scale is used only when it lies within 1 to 4. A host with no query_scale, or
// an answer out of range, gives 1.0.
double host_scale(const trel_mpv_provider *pv) {
    if (!pv->host_ops || !pv->host_ops->query_scale) return 1.0;
    ovix_scale_info info{};
    pv->host_ops->query_scale(pv->host_ctx, &info);
    // NaN fails both comparisons.
    return info.scale >= 1.0 && info.scale <= 4.0 ? info.scale : 1.0;
}

// Divides a host size by the scale and rounds to nearest, but never goes below 1. For example,
// 1920 at scale 1.5 gives 1280.5, truncated to 1280; 1 at scale 4 gives 0.75, truncated to 0 and
// raised to 1.
std::int32_t scaled(std::int32_t size, double scale) {
    auto v = static_cast<std::int32_t>(static_cast<double>(size) / scale + 0.5);
    return v <= 0 ? 1 : v;
}

// A due frame the host will not see is consumed without drawing, so that playback moves on.
bool skip_frame(trel_mpv_provider *pv, bool due) {
    // Nothing needs consuming when libmpv reported no new frame.
    if (!due) return false;
    int skip = 1, block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    // A failed skip returns without reporting a swap or asking the host to redraw.
    if (g_mpv.mpv_render_context_render(pv->render_ctx, params) < 0) return false;
    g_mpv.mpv_render_context_report_swap(pv->render_ctx);
    if (pv->host_ops && pv->host_ops->request_redraw && pv->host_ctx)
        pv->host_ops->request_redraw(pv->host_ctx);
    return false;
}

// With no new frame and the same size as the last drawn one, the target already holds the right
// image. has_last stays false until the first successful draw, so the first call always renders.
bool unchanged(const trel_mpv_provider *pv, bool due, std::int32_t w, std::int32_t h) {
    return !due && pv->has_last && pv->last_w == w && pv->last_h == h;
}

void remember(trel_mpv_provider *pv, std::int32_t w, std::int32_t h) {
    pv->last_w = w;
    pv->last_h = h;
    pv->has_last = true;
}

bool render_d3d11(trel_mpv_provider *pv, bool due, std::int32_t width, std::int32_t height) {
    if (unchanged(pv, due, width, height)) return false;
    void *texture = nullptr;
    // The back buffer is fetched anew for each frame; a failed or null fetch renders nothing.
    if (trel_d3d11_swap_chain_get_buffer(pv->swap_chain, &texture) < 0 || !texture) return false;
    void *target_record[1] = {texture};
    int block = 0;
    mpv_render_param params[] = {{static_cast<mpv_render_param_type>(22), target_record},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    int r = g_mpv.mpv_render_context_render(pv->render_ctx, params);
    // Released before the result is checked, so a failed render leaves no reference held.
    trel_d3d11_release(texture);
    if (r < 0) return false;
    trel_d3d11_swap_chain_present(pv->swap_chain, 0, 0);
    g_mpv.mpv_render_context_report_swap(pv->render_ctx);
    // Only a presented frame is remembered, so a failed one is tried again on the next call even
    // without a new frame.
    remember(pv, width, height);
    return true;
}

// Renders at the host size divided by the display scale, e.g. 1920x1080 at 2.0 gives 960x540, and
// hands the pixels to the host's present_pixels.
bool render_sw(trel_mpv_provider *pv, bool due, std::int32_t width, std::int32_t height) {
    double scale = host_scale(pv);
    std::int32_t w = scaled(width, scale), h = scaled(height, scale);
    if (unchanged(pv, due, w, h)) return false;

    std::uint64_t stride = trel_frame_stride(w);
    std::uint64_t len = static_cast<std::uint64_t>(h) * stride;
    // The buffer only grows: a smaller frame reuses it. A larger one replaces it only after the
    // new allocation succeeds, so a failed malloc keeps the old buffer.
    if (!pv->sw_buf || pv->sw_cap < len) {
        // The 64 spare bytes let the start be rounded up to a multiple of 64 and still hold len
        // bytes. For example, mem at 0x1008 gives sw_buf at 0x1040, 56 bytes in.
        auto *mem = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(len + 64)));
        if (!mem) return false;
        std::free(pv->sw_mem);
        pv->sw_mem = mem;
        pv->sw_buf = reinterpret_cast<unsigned char *>(
            (reinterpret_cast<std::uintptr_t>(mem) + 63) & ~std::uintptr_t(63));
        pv->sw_cap = len;
    }

    int size[2] = {w, h};
    char format[] = "rgba";
    std::size_t stride_param = static_cast<std::size_t>(stride);
    int block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride_param},
                                 {MPV_RENDER_PARAM_SW_POINTER, pv->sw_buf},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_render(pv->render_ctx, params) < 0) return false;
    g_mpv.mpv_render_context_report_swap(pv->render_ctx);
    // present_pixels needs no null check here, because create refuses a host without it.
    pv->host_ops->present_pixels(pv->host_ctx, pv->sw_buf, w, h, static_cast<std::int32_t>(stride),
                                 1);
    remember(pv, w, h);
    return false;
}

} // namespace

void *trel_mpv_provider_create(void *host_ctx, const ovix_host_ops *host_ops,
                               const ovix_target *target, const char *token) {
    // Refuses a host without present_pixels, a target of kind 0, an empty token or an unloaded
    // libmpv, before anything is claimed.
    if (!host_ctx || !host_ops || !host_ops->present_pixels || !target || target->kind == 0 ||
        !token || !*token || !g_mpv.loaded)
        return nullptr;
    trel_mpv_player *p = trel_mpv_claim(token);
    // From here the claim's references belong to the provider; every failure path below gives them
    // back.
    if (!p) return nullptr;
    auto *pv = new (std::nothrow) trel_mpv_provider(); // zero fields, constructed atomics
    if (!pv) {
        release_claim(p);
        return nullptr;
    }
    pv->player = p;
    pv->host_ctx = host_ctx;
    pv->host_ops = host_ops;
    // Set before the update callback is installed, so on_update forwards from the first signal.
    pv->active.store(1);

    // Direct3D 11 is tried only for kind 2 with device, context and swap chain all present. A
    // refused Direct3D 11 context falls back to software, and create fails only when that fails
    // too.
    bool d3d11 = target->kind == 2 && target->device && target->context && target->swap_chain &&
                 make_d3d11_context(pv, target);
    if (d3d11) {
        pv->use_d3d11 = true;
        pv->device = target->device;
        pv->context = target->context;
        pv->swap_chain = target->swap_chain;
    } else if (!make_sw_context(pv)) {
        delete pv;
        release_claim(p);
        return nullptr;
    }
    // Installed last, once every field the callback reads has been set.
    g_mpv.mpv_render_context_set_update_callback(pv->render_ctx, trel_mpv_provider_on_update, pv);
    return pv;
}

// Called on libmpv threads. It forwards only while active is set and the host offers
// notify_update.
void trel_mpv_provider_on_update(void *provider) {
    auto *pv = static_cast<trel_mpv_provider *>(provider);
    if (!pv || !pv->active.load() || !pv->host_ops || !pv->host_ops->notify_update || !pv->host_ctx)
        return;
    pv->host_ops->notify_update(pv->host_ctx);
}

bool trel_mpv_provider_render(void *provider, std::int32_t width, std::int32_t height,
                              bool visible) {
    auto *pv = static_cast<trel_mpv_provider *>(provider);
    if (!pv || !pv->active.load() || !pv->render_ctx) return false;
    // update is asked on every call, including hidden or zero-sized ones, so a due frame is always
    // either drawn or skipped.
    bool due = g_mpv.mpv_render_context_update(pv->render_ctx) & MPV_RENDER_UPDATE_FRAME;
    // A zero or negative size, or a hidden view, only consumes the due frame.
    if (width <= 0 || height <= 0 || !visible) return skip_frame(pv, due);
    if (pv->use_d3d11 && pv->swap_chain) return render_d3d11(pv, due, width, height);
    return render_sw(pv, due, width, height);
}

std::int32_t trel_mpv_provider_grab_rgba(void *, std::int32_t, std::int32_t, void *) {
    return 0;
}

void trel_mpv_provider_destroy(void *provider) {
    auto *pv = static_cast<trel_mpv_provider *>(provider);
    if (!pv) return;
    // Cleared first, so on_update stops forwarding before the context goes away.
    pv->active.store(0);
    if (pv->render_ctx) {
        // Unhooked before it is freed, and freed before the core may go with the last reference.
        g_mpv.mpv_render_context_set_update_callback(pv->render_ctx, nullptr, nullptr);
        g_mpv.mpv_render_context_free(pv->render_ctx);
    }
    // sw_mem, not the aligned sw_buf, is the pointer malloc returned.
    std::free(pv->sw_mem);
    // The player is read before the provider is deleted, and its claim is released last.
    trel_mpv_player *p = pv->player;
    delete pv;
    if (p) release_claim(p);
}

// Filled in the field order of ovix_provider_vtable, with the unused slots left null.
const ovix_provider_vtable g_trel_mpv_vtable = {
    3,
    "trel-mpv",
    trel_mpv_provider_create,
    nullptr,
    trel_mpv_provider_render,
    trel_mpv_provider_grab_rgba,
    nullptr,
    trel_mpv_provider_destroy,
    nullptr,
    nullptr,
};

emacs_value f_register_ovix(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    // Registers only once libmpv is loaded and the argument is a user pointer to an ovix_api with
    // version 3, size at least 88 and a register function. Anything else answers nil; otherwise
    // the host's result becomes t or nil.
    if (!trel_mpv_ensure_loaded(nullptr)) return l.nil();
    if (!l.non_nil(args[0])) return l.nil();
    auto *api = static_cast<const ovix_api *>(env->get_user_ptr(env, args[0]));
    if (!api || api->version != 3 || api->size < 88 || !api->register_provider) return l.nil();
    return l.boolean(api->register_provider(&g_trel_mpv_vtable));
}
