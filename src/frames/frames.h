// Frame capture: the software render of one frame into the player's 64-byte-aligned frame
// buffer, the encoders (TIFF, PPM, raw RGB, raw grey) into its shared output buffer, and the
// synchronous frame primitives.
//
// Threading: the buffers and the render context are used by one thread at a time: the Lisp
// thread while no background pipeline runs, the pipeline's worker while it runs.
#pragma once

#include "../lisp/lisp.h"

#include <cstddef>
#include <cstdint>

struct trel_mpv_player;

// The largest frame side: of the encoded frames, the files and the background pipeline, and of
// raw bytes, which Lisp turns into vectors of its own and so are kept smaller. The Lisp package
// keeps its own copy of the first (its tests check that the module agrees).
constexpr std::int64_t trel_frame_side_max = 8192;
constexpr std::int64_t trel_raw_side_max = 2048;
static_assert(trel_raw_side_max <= trel_frame_side_max, "raw frames are the smaller ones");
// The TIFF writer's one strip: its byte count and the file's offsets are 32-bit fields.
static_assert(3 * trel_frame_side_max * trel_frame_side_max + 128 <= 0xffffffff,
              "the largest TIFF still fits its 32-bit offsets");

// Whether a frame size lies in 1 to max.
inline bool trel_frame_size_ok(std::int64_t v, std::int64_t max = trel_frame_side_max) {
    return v >= 1 && v <= max;
}

// Row stride of a frame width pixels wide: width x 4 raised to a multiple of 64.
inline std::uint64_t trel_frame_stride(std::int32_t width) {
    return (static_cast<std::uint64_t>(width) * 4 + 63) & ~std::uint64_t(63);
}

// Renders the current frame at width x height (already range-checked) into frame_buf in rgb0
// order. The player's render_ctx must be its software context. False on failure; *stride is
// written on success only.
bool trel_mpv_render_sw(trel_mpv_player *p, std::int32_t width, std::int32_t height,
                        std::uint64_t *stride);

// Grows the player's out_buf to at least len bytes, never shrinking it. False when memory ran
// out; the old buffer then stays valid.
bool trel_mpv_out_reserve(trel_mpv_player *p, std::uint64_t len);

// Packs a rgb0 frame as an uncompressed 24-bit RGB TIFF in out_buf. 1 on success with *len set,
// 0 when memory ran out.
int trel_mpv_pack_rgb24_tiff(trel_mpv_player *p, const unsigned char *src, std::uint64_t stride,
                             std::int32_t width, std::int32_t height, std::uint64_t *len);

// Packs a rgb0 frame as a binary PPM (P6, maxval 255) in out_buf; as the TIFF packer.
int trel_mpv_pack_rgb24_ppm(trel_mpv_player *p, const unsigned char *src, std::uint64_t stride,
                            std::int32_t width, std::int32_t height, std::uint64_t *len);

// The 128-byte TIFF header of a width x height frame.
void trel_tiff_header(unsigned char *out, std::int32_t width, std::int32_t height);

// The PPM header of a width x height image ("P6\n%d %d\n255\n") into out, which holds 48
// bytes; answers its length without the NUL.
int trel_ppm_header(char *out, std::int32_t width, std::int32_t height);

// The conversion passes: height rows of width rgb0 pixels, stride (>= width x 4) bytes apart, to
// packed RGB24 or to grey bytes ((77 R + 150 G + 29 B) >> 8), rows packed with nothing between
// them into exactly width x height x 3 (or x 1) bytes of dst. Byte 3 of a pixel never reaches
// dst.
//
// The source block must hold height x stride bytes: the vector versions read a row's last
// pixels as a whole 64-byte piece when it lies within the row's stride, which the frame buffer's
// rows (64-byte aligned, stride a multiple of 64) always allow.
void trel_convert_rgb24(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                        std::int32_t height, unsigned char *dst);
void trel_convert_grey(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                       std::int32_t height, unsigned char *dst);

// The instruction sets the passes can run on. trel_convert_rgb24 and trel_convert_grey take
// the best one this processor offers; tests and benchmarks name one.
enum class trel_isa { scalar, ssse3, avx2 };
bool trel_isa_available(trel_isa isa); // scalar always is
inline const char *trel_isa_name(trel_isa isa) {
    switch (isa) {
    case trel_isa::scalar:
        return "scalar";
    case trel_isa::ssse3:
        return "ssse3";
    case trel_isa::avx2:
        return "avx2";
    }
    return "?";
}
trel_isa trel_isa_best();
// The passes on isa, which must be available.
void trel_convert_rgb24_on(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                           std::int32_t width, std::int32_t height, unsigned char *dst);
void trel_convert_grey_on(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                          std::int32_t width, std::int32_t height, unsigned char *dst);
// Source frames of at least this many bytes are converted by the vector versions with streaming
// stores, which bypass the cache: at such sizes the pass is bound by memory, and a last-level
// cache of a few MiB would not keep the output anyway.
constexpr std::uint64_t trel_convert_stream_from = std::uint64_t(4) << 20;
// The portable loops, the reference for the vector versions.
void trel_convert_rgb24_scalar(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                               std::int32_t height, unsigned char *dst);
void trel_convert_grey_scalar(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                              std::int32_t height, unsigned char *dst);

emacs_value f_render_ppm(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_render_tiff(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_render_tiff_file(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_render_raw(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;

// Writes len bytes to the file the caller named, new or replaced, following a link at the name
// as the caller chose it. False when it cannot be opened without waiting (a FIFO without a
// reader), is no regular file, the write is short or closing fails; a partly written file stays.
bool trel_write_file(const char *path, const unsigned char *data, std::uint64_t len);
