// The conversion passes with SSSE3 and AVX2 shuffles. Each function carries its own target
// attribute, so the file is compiled for generic x86-64 and the processor is asked at run time
// (trel_isa_available) before any of these instructions runs.
//
// A step converts 16 pixels (64 source bytes) with 128-bit registers, or 32 pixels with 256-bit
// ones. The last pixels of a row, fewer than a step, are converted as one more 16-pixel step into
// a buffer on the stack when those 64 bytes lie within the row's stride (always so for the
// frame buffer), and only their own bytes are copied out; otherwise the portable loop takes them.
// So no store ever passes the end of the output, and no load passes the row's stride.
#include "isa.h"

#include <immintrin.h>

#include <cstring>

#define TREL_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define TREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace {

TREL_SSSE3 __m128i load16(const unsigned char *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

TREL_SSSE3 void store16(unsigned char *at, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// Red, green and blue of four rgb0 pixels into the low 12 bytes; the top 4 bytes are zero.
TREL_SSSE3 __m128i pack4(__m128i px) {
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm_shuffle_epi8(px, pick);
}

// 16 pixels to 48 bytes: four packed groups of 12 bytes joined into three full registers.
TREL_SSSE3 void rgb24_step16(const unsigned char *s, unsigned char *d) {
    __m128i a = pack4(load16(s)), b = pack4(load16(s + 16));
    __m128i c = pack4(load16(s + 32)), e = pack4(load16(s + 48));
    store16(d, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store16(d + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store16(d + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

// The grey sums of four pixels, one per 32-bit lane, already shifted down to 0..255. The pixel's
// 16-bit halves are (R, G) and (B, X): the low bytes give R and B, the high bytes G and X, and
// X is multiplied by 0.
TREL_SSSE3 __m128i grey4(__m128i px) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i w_rb = _mm_set1_epi32(29 << 16 | 77);
    const __m128i w_gx = _mm_set1_epi32(150);
    __m128i rb = _mm_and_si128(px, low_bytes);
    __m128i gx = _mm_srli_epi16(px, 8);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(rb, w_rb), _mm_madd_epi16(gx, w_gx));
    return _mm_srli_epi32(sum, 8);
}

TREL_SSSE3 void grey_step16(const unsigned char *s, unsigned char *d) {
    __m128i lo = _mm_packs_epi32(grey4(load16(s)), grey4(load16(s + 16)));
    __m128i hi = _mm_packs_epi32(grey4(load16(s + 32)), grey4(load16(s + 48)));
    store16(d, _mm_packus_epi16(lo, hi));
}

// Two 16-byte pieces, lo into the low lane and hi into the high one.
TREL_AVX2 __m256i load2x16(const unsigned char *lo, const unsigned char *hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lo)), load16(hi), 1);
}

TREL_AVX2 __m256i load32(const unsigned char *at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

TREL_AVX2 void store32(unsigned char *at, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v);
}

// 32 pixels to 96 bytes. Shuffles stay within 128-bit lanes, so the low lane takes pixels 0-15
// and the high lane pixels 16-31, each joined as in rgb24_step16; the lane halves are then put
// back in output order.
TREL_AVX2 void rgb24_step32(const unsigned char *s, unsigned char *d) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i a = _mm256_shuffle_epi8(load2x16(s, s + 64), pick);
    __m256i b = _mm256_shuffle_epi8(load2x16(s + 16, s + 80), pick);
    __m256i c = _mm256_shuffle_epi8(load2x16(s + 32, s + 96), pick);
    __m256i e = _mm256_shuffle_epi8(load2x16(s + 48, s + 112), pick);
    // Lanes: o0 = bytes 0-15 | 48-63, o1 = 16-31 | 64-79, o2 = 32-47 | 80-95.
    __m256i o0 = _mm256_or_si256(a, _mm256_bslli_epi128(b, 12));
    __m256i o1 = _mm256_or_si256(_mm256_bsrli_epi128(b, 4), _mm256_bslli_epi128(c, 8));
    __m256i o2 = _mm256_or_si256(_mm256_bsrli_epi128(c, 8), _mm256_bslli_epi128(e, 4));
    store32(d, _mm256_permute2x128_si256(o0, o1, 0x20));
    store32(d + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
    store32(d + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
}

TREL_AVX2 __m256i grey8(__m256i px) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i w_rb = _mm256_set1_epi32(29 << 16 | 77);
    const __m256i w_gx = _mm256_set1_epi32(150);
    __m256i rb = _mm256_and_si256(px, low_bytes);
    __m256i gx = _mm256_srli_epi16(px, 8);
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rb, w_rb), _mm256_madd_epi16(gx, w_gx));
    return _mm256_srli_epi32(sum, 8);
}

// 32 pixels to 32 bytes. The packs work within lanes, leaving groups of four pixels in the
// order 0 2 4 6 | 1 3 5 7; one permutation of 32-bit lanes restores it.
TREL_AVX2 void grey_step32(const unsigned char *s, unsigned char *d) {
    __m256i lo = _mm256_packs_epi32(grey8(load32(s)), grey8(load32(s + 32)));
    __m256i hi = _mm256_packs_epi32(grey8(load32(s + 64)), grey8(load32(s + 96)));
    __m256i bytes = _mm256_packus_epi16(lo, hi);
    store32(d, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// The last pixels of a row, x to width (fewer than 16).
TREL_SSSE3 void rgb24_tail(const unsigned char *row, std::uint64_t stride, std::int32_t x,
                           std::int32_t width, unsigned char *d) {
    std::int32_t left = width - x;
    if (std::uint64_t(x) * 4 + 64 <= stride) {
        alignas(16) unsigned char piece[48];
        rgb24_step16(row + 4 * x, piece);
        std::memcpy(d, piece, std::size_t(left) * 3);
    } else {
        trel_convert_rgb24_scalar(row + 4 * x, stride, left, 1, d);
    }
}

TREL_SSSE3 void grey_tail(const unsigned char *row, std::uint64_t stride, std::int32_t x,
                          std::int32_t width, unsigned char *d) {
    std::int32_t left = width - x;
    if (std::uint64_t(x) * 4 + 64 <= stride) {
        alignas(16) unsigned char piece[16];
        grey_step16(row + 4 * x, piece);
        std::memcpy(d, piece, std::size_t(left));
    } else {
        trel_convert_grey_scalar(row + 4 * x, stride, left, 1, d);
    }
}

__attribute__((target("ssse3"))) void rgb24_ssse3(const unsigned char *src, std::uint64_t stride,
                                                  std::int32_t width, std::int32_t height,
                                                  unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        for (; x + 16 <= width; x += 16, dst += 48)
            rgb24_step16(row + 4 * x, dst);
        if (x < width) rgb24_tail(row, stride, x, width, dst);
        dst += std::size_t(width - x) * 3;
    }
}

__attribute__((target("avx2"))) void rgb24_avx2(const unsigned char *src, std::uint64_t stride,
                                                std::int32_t width, std::int32_t height,
                                                unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        for (; x + 32 <= width; x += 32, dst += 96)
            rgb24_step32(row + 4 * x, dst);
        if (x + 16 <= width) {
            rgb24_step16(row + 4 * x, dst);
            x += 16;
            dst += 48;
        }
        if (x < width) rgb24_tail(row, stride, x, width, dst);
        dst += std::size_t(width - x) * 3;
    }
}

__attribute__((target("ssse3"))) void grey_ssse3(const unsigned char *src, std::uint64_t stride,
                                                 std::int32_t width, std::int32_t height,
                                                 unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        for (; x + 16 <= width; x += 16, dst += 16)
            grey_step16(row + 4 * x, dst);
        if (x < width) grey_tail(row, stride, x, width, dst);
        dst += width - x;
    }
}

__attribute__((target("avx2"))) void grey_avx2(const unsigned char *src, std::uint64_t stride,
                                               std::int32_t width, std::int32_t height,
                                               unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        for (; x + 32 <= width; x += 32, dst += 32)
            grey_step32(row + 4 * x, dst);
        if (x + 16 <= width) {
            grey_step16(row + 4 * x, dst);
            x += 16;
            dst += 16;
        }
        if (x < width) grey_tail(row, stride, x, width, dst);
        dst += width - x;
    }
}

} // namespace

bool trel_isa_available(trel_isa isa) {
    // Idempotent and cheap once done; it matters only for a call before the runtime's own
    // initialisation has run.
    __builtin_cpu_init();
    switch (isa) {
    case trel_isa::scalar:
        return true;
    case trel_isa::ssse3:
        return __builtin_cpu_supports("ssse3");
    case trel_isa::avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

void trel_isa_rgb24(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                    std::int32_t width, std::int32_t height, unsigned char *dst) {
    if (isa == trel_isa::avx2)
        rgb24_avx2(src, stride, width, height, dst);
    else
        rgb24_ssse3(src, stride, width, height, dst);
}

void trel_isa_grey(trel_isa isa, const unsigned char *src, std::uint64_t stride, std::int32_t width,
                   std::int32_t height, unsigned char *dst) {
    if (isa == trel_isa::avx2)
        grey_avx2(src, stride, width, height, dst);
    else
        grey_ssse3(src, stride, width, height, dst);
}
