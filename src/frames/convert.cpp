// The conversion passes from rgb0 rows: the module's own hot loop.
#include "frames.h"

void trel_convert_rgb24(const unsigned char *src, std::uint64_t stride, std::int32_t width,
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

void trel_convert_grey(const unsigned char *src, std::uint64_t stride, std::int32_t width,
                       std::int32_t height, unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        for (std::int32_t x = 0; x < width; ++x)
            *dst++ = static_cast<unsigned char>(
                (77u * row[4 * x] + 150u * row[4 * x + 1] + 29u * row[4 * x + 2]) >> 8);
    }
}
