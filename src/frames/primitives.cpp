// The synchronous frame primitives: render the current frame at a size Lisp chooses and hand
// it back at once as PPM, TIFF, raw RGB or grey bytes, or a TIFF file.
#include "frames.h"

#include "../platform/platform.h"
#include "../player/player.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A rendered frame, ready for an encoder.
struct frame {
    // Filled by render: p and the narrowed sizes before rendering, stride only when the render
    // succeeds, so stride stays 0 after a failed render.
    trel_mpv_player *p = nullptr;
    std::int32_t width = 0, height = 0;
    std::uint64_t stride = 0;
};

// The common preamble: the player must be open with its own render context and no background
// pipeline (whose worker then owns the buffers and the render context).
trel_mpv_player *frame_player(emacs_env *env, emacs_value v) {
    trel_mpv_player *p = trel_mpv_usable_player(env, v, true);
    // While the pipeline runs, its worker owns frame_buf, out_buf and the render context, so each
    // primitive answers nil rather than touching them at the same time.
    if (!p || p->async_running.load()) return nullptr;
    return p;
}

bool render(trel_mpv_player *p, std::int64_t w, std::int64_t h, std::int64_t max, frame *f) {
    // The range check comes before the casts to 32 bits, so a side of 0, a negative one or one
    // above max never reaches the renderer.
    if (!trel_frame_size_ok(w, max) || !trel_frame_size_ok(h, max)) return false;
    f->p = p;
    f->width = static_cast<std::int32_t>(w);
    f->height = static_cast<std::int32_t>(h);
    return trel_mpv_render_sw(p, f->width, f->height, &f->stride);
}

std::uint64_t pixel_count(const frame &f) {
    // Widened to 64 bits before multiplying, so the callers' products with 3 and the header length
    // never wrap.
    return std::uint64_t(f.width) * std::uint64_t(f.height);
}

} // namespace

emacs_value f_render_ppm(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = frame_player(env, args[0]);
    if (!p) return l.nil();
    std::int64_t w = l.to_integer(args[1]), h = l.to_integer(args[2]);
    frame f;
    // A bad size and a failed render both give nil; the caller cannot tell them apart.
    if (!render(p, w, h, trel_frame_side_max, &f)) return l.nil();

    char header[48];
    // With sides up to 8192 the header is at most 17 bytes, well within the 48-byte buffer.
    int header_len = trel_ppm_header(header, f.width, f.height);
    std::uint64_t len = std::uint64_t(header_len) + pixel_count(f) * 3;
    if (!trel_mpv_out_reserve(p, len)) return l.nil();
    std::memcpy(p->out_buf, header, std::size_t(header_len));
    trel_convert_rgb24(p->frame_buf, f.stride, f.width, f.height, p->out_buf + header_len);
    return l.bytes(p->out_buf, len);
}

emacs_value f_render_tiff(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = frame_player(env, args[0]);
    if (!p) return l.nil();
    std::int64_t w = l.to_integer(args[1]), h = l.to_integer(args[2]);
    frame f;
    std::uint64_t len = 0;
    if (!render(p, w, h, trel_frame_side_max, &f)) return l.nil();
    // The TIFF packer reserves out_buf and writes the header itself; it fails only when memory
    // runs out.
    if (!trel_mpv_pack_rgb24_tiff(p, p->frame_buf, f.stride, f.width, f.height, &len))
        return l.nil();
    return l.bytes(p->out_buf, len);
}

int trel_ppm_header(char *out, std::int32_t width, std::int32_t height) {
    // snprintf answers the length it wrote, without the NUL.
    return std::snprintf(out, 48, "P6\n%d %d\n255\n", width, height);
}

bool trel_write_file(const char *path, const unsigned char *data, std::uint64_t len) {
    trel_out_file *file = trel_out_file_open(path, false, nullptr);
    if (!file) return false;
    bool written = trel_out_file_replace(file, data, len);
    // The file is closed even after a failed write, and both steps must succeed for true.
    bool closed = trel_out_file_close(file);
    return written && closed;
}

emacs_value f_render_tiff_file(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = frame_player(env, args[0]);
    if (!p) return l.nil();
    trel_owned_str path = trel_own_lisp_string(env, args[1]);
    std::int64_t w = l.to_integer(args[2]), h = l.to_integer(args[3]);
    frame f;
    std::uint64_t len = 0;
    // Each step runs only when the one before it succeeded: a string that cannot be converted
    // skips the render, and the file is written only once the whole TIFF is in out_buf.
    bool ok = path && render(p, w, h, trel_frame_side_max, &f) &&
              trel_mpv_pack_rgb24_tiff(p, p->frame_buf, f.stride, f.width, f.height, &len) &&
              trel_write_file(path.get(), p->out_buf, len);
    return l.boolean(ok);
}

emacs_value f_render_raw(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = frame_player(env, args[0]);
    if (!p) return l.nil();
    std::int64_t w = l.to_integer(args[1]), h = l.to_integer(args[2]);
    // Any value other than the symbol gray selects RGB.
    bool grey = l.eq(args[3], l.sym("gray"));
    frame f;
    // Raw frames are capped at trel_raw_side_max (2048) per side, not 8192.
    if (!render(p, w, h, trel_raw_side_max, &f)) return l.nil();

    // A 2048 x 2048 frame gives 4194304 bytes in grey and 12582912 in RGB.
    std::uint64_t len = pixel_count(f) * (grey ? 1 : 3);
    if (!trel_mpv_out_reserve(p, len)) return l.nil();
    if (grey)
        trel_convert_grey(p->frame_buf, f.stride, f.width, f.height, p->out_buf);
    else
        trel_convert_rgb24(p->frame_buf, f.stride, f.width, f.height, p->out_buf);
    return l.bytes(p->out_buf, len);
}
