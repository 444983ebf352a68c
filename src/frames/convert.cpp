// The conversion passes from rgb0 rows: the module's own hot loop. The portable loops here are
// the reference; the vector versions (isa/) must produce the same bytes.
#include "frames.h"

#include "isa/isa.h"

void trel_convert_rgb24_scalar(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                               std::int32_t height, unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        for (std::int32_t x = 0; x < width; ++x, dst += 3) {
            dst[0] = row[4 * x];
            dst[1] = row[4 * x + 1];
            dst[2] = row[4 * x + 2];
        }
    }
}

void trel_convert_grey_scalar(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                              std::int32_t height, unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        for (std::int32_t x = 0; x < width; ++x)
            *dst++ = static_cast<unsigned char>(
                (77u * row[4 * x] + 150u * row[4 * x + 1] + 29u * row[4 * x + 2]) >> 8);
    }
}

void trel_convert_rgb24_on(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                           std::int32_t width, std::int32_t height, unsigned char *dst) {
    if (isa == trel_isa::scalar)
        trel_convert_rgb24_scalar(src, stride, width, height, dst);
    else
        trel_isa_rgb24(isa, src, stride, width, height, dst);
}

void trel_convert_grey_on(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                          std::int32_t width, std::int32_t height, unsigned char *dst) {
    if (isa == trel_isa::scalar)
        trel_convert_grey_scalar(src, stride, width, height, dst);
    else
        trel_isa_grey(isa, src, stride, width, height, dst);
}

// The processor is asked at every call rather than once into a global: the answer is a load
// from the runtime's feature word, negligible beside a frame.
void trel_convert_rgb24(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                        std::int32_t height, unsigned char *dst) {
    trel_convert_rgb24_on(trel_isa_best(), src, stride, width, height, dst);
}

void trel_convert_grey(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                       std::int32_t height, unsigned char *dst) {
    trel_convert_grey_on(trel_isa_best(), src, stride, width, height, dst);
}
