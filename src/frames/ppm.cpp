// The PPM packer of the background pipeline's PPM ring.
#include "frames.h"

#include "../player/player.h"

#include <cstring>

// Out of memory answers 0 with *len unset and out_buf still valid; the header and pixels are
// written only once the buffer holds the total.
int trel_mpv_pack_rgb24_ppm(trel_mpv_player *p, const unsigned char *src, std::uint64_t stride,
                            std::int32_t width, std::int32_t height, std::uint64_t *len) {
    char header[48];
    int header_len = trel_ppm_header(header, width, height);
    // For 640 x 480 the header "P6\n640 480\n255\n" is 15 bytes, so total is 15 + 921600 = 921615.
    std::uint64_t total =
        std::uint64_t(header_len) + std::uint64_t(width) * std::uint64_t(height) * 3;
    if (!trel_mpv_out_reserve(p, total)) return 0;
    std::memcpy(p->out_buf, header, std::size_t(header_len));
    trel_convert_rgb24(src, stride, width, height, p->out_buf + header_len);
    *len = total;
    return 1;
}
