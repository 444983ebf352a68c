// The software render of one frame into the player's frame buffer.
#include "frames.h"

#include "../mpvlib/mpvlib.h"
#include "../player/player.h"

#include <cstdlib>
#include <new>

bool trel_mpv_render_sw(trel_mpv_player *p, std::int32_t width, std::int32_t height,
                        std::uint64_t *stride_out) {
    // Width 100 gives 400 bytes, raised to a row stride of 448.
    std::uint64_t stride = trel_frame_stride(width);
    std::uint64_t need = static_cast<std::uint64_t>(height) * stride;
    // The buffer only grows. The old one is freed only after the new one is allocated, so a failed
    // allocation leaves frame_buf and frame_cap as they were.
    if (p->frame_cap < need) {
        unsigned char *grown = trel_frame_buffer_alloc(need);
        if (!grown) return false;
        trel_frame_buffer_free(p->frame_buf);
        p->frame_buf = grown;
        p->frame_cap = need;
    }

    int size[2] = {width, height};
    char format[] = "rgb0";
    std::size_t stride_param = static_cast<std::size_t>(stride);
    // Zero tells mpv to render at once, without waiting for the frame's target display time.
    int block_for_target_time = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride_param},
        {MPV_RENDER_PARAM_SW_POINTER, p->frame_buf},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block_for_target_time},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    // A negative result is an mpv error; *stride_out then stays unwritten.
    if (g_mpv.mpv_render_context_render(p->render_ctx, params) < 0) return false;
    g_mpv.mpv_render_context_report_swap(p->render_ctx);
    *stride_out = stride;
    return true;
}

bool trel_mpv_out_reserve(trel_mpv_player *p, std::uint64_t len) {
    if (p->out_cap >= len) return true;
    // A fresh block is used rather than realloc, so the old contents are not kept; each caller
    // writes the buffer from the start.
    auto *grown = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(len)));
    if (!grown) return false;
    std::free(p->out_buf);
    p->out_buf = grown;
    p->out_cap = len;
    return true;
}
