// The TIFF writer: one uncompressed 24-bit RGB image in one strip, a fixed 128-byte header and
// the pixels from byte 128.
#include "frames.h"

#include "../player/player.h"

#include <cstring>

namespace {

void put16(unsigned char *at, unsigned v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

enum : unsigned { SHORT = 3, LONG = 4 };

void entry(unsigned char *at, unsigned tag, unsigned type, std::uint32_t count,
           std::uint32_t value) {
    put16(at, tag);
    put16(at + 2, type);
    put32(at + 4, count);
    if (type == SHORT)
        put16(at + 8, value); // the other two bytes stay zero
    else
        put32(at + 8, value);
}

} // namespace

void trel_tiff_header(unsigned char *out, std::int32_t width, std::int32_t height) {
    auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    std::uint32_t bytes = static_cast<std::uint32_t>(std::uint64_t(w) * h * 3);
    std::memset(out + 2, 0, 126);
    out[0] = out[1] = 'I';
    put16(out + 2, 42);
    put32(out + 4, 8); // the directory follows the header
    put16(out + 8, 9);
    entry(out + 10, 256, LONG, 1, w);      // ImageWidth
    entry(out + 22, 257, LONG, 1, h);      // ImageLength
    entry(out + 34, 258, SHORT, 3, 122);   // BitsPerSample, values at 122
    entry(out + 46, 259, SHORT, 1, 1);     // Compression: none
    entry(out + 58, 262, SHORT, 1, 2);     // PhotometricInterpretation: RGB
    entry(out + 70, 273, LONG, 1, 128);    // StripOffsets
    entry(out + 82, 277, SHORT, 1, 3);     // SamplesPerPixel
    entry(out + 94, 278, LONG, 1, h);      // RowsPerStrip: one strip
    entry(out + 106, 279, LONG, 1, bytes); // StripByteCounts
    put32(out + 118, 0);                   // no further directory
    put16(out + 122, 8);
    put16(out + 124, 8);
    put16(out + 126, 8);
}

int trel_mpv_pack_rgb24_tiff(trel_mpv_player *p, const unsigned char *src, std::uint64_t stride,
                             std::int32_t width, std::int32_t height, std::uint64_t *len) {
    std::uint64_t pixels =
        width > 0 && height > 0 ? std::uint64_t(width) * std::uint64_t(height) * 3 : 0;
    std::uint64_t total = pixels + 128;
    if (!trel_mpv_out_reserve(p, total)) return 0;
    trel_tiff_header(p->out_buf, width, height);
    if (pixels) trel_convert_rgb24(src, stride, width, height, p->out_buf + 128);
    *len = total;
    return 1;
}
