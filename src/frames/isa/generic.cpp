// Processors without a vector version of the passes: only the portable loops run.
#include "isa.h"

bool trel_isa_available(trel_isa isa) {
    return isa == trel_isa::scalar;
}

trel_isa trel_isa_best() {
    return trel_isa::scalar;
}

void trel_isa_rgb24(trel_isa, const unsigned char *src, std::uint64_t stride, std::int32_t width,
                    std::int32_t height, unsigned char *dst) {
    trel_convert_rgb24_scalar(src, stride, width, height, dst);
}

void trel_isa_grey(trel_isa, const unsigned char *src, std::uint64_t stride, std::int32_t width,
                   std::int32_t height, unsigned char *dst) {
    trel_convert_grey_scalar(src, stride, width, height, dst);
}
