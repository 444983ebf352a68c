// The conversion passes with SSSE3 and AVX2 shuffles. Each function carries its own target
// attribute, so the file is compiled for generic x86-64 and the processor is asked at run time
// (trel_isa_available, trel_isa_best) before any of these instructions runs.
//
// A step converts 16 pixels (64 source bytes) with 128-bit registers, or 32 pixels with 256-bit
// ones. The last pixels of a row, fewer than a step, are converted as one more 16-pixel step into
// a buffer on the stack when those 64 bytes lie within the row's stride (always so for the
// frame buffer), and only their own bytes are copied out; otherwise the portable loop takes them.
// So no store ever passes the end of the output, and no load passes the row's stride.
//
// Frames larger than a typical last-level cache are converted with streaming stores: the pass
// is bound by memory there, and a store that bypasses the cache spares the read of each output
// line before it is written over (as memcpy does at these sizes). Streaming stores need 16-byte
// aligned addresses, so each row starts with the few pixels, at most 15, that bring the output
// to such an address.
#include "isa.h"

#include <immintrin.h>

#include <cstring>

#define TREL_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define TREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace {

TREL_SSSE3 __m128i load16(const unsigned char *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// A plain store anywhere, or a streaming one at a 16-byte aligned address.
template <bool Stream> TREL_SSSE3 void store16(unsigned char *at, __m128i v) {
    if (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i *>(at), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// Red, green and blue of four rgb0 pixels into the low 12 bytes; the top 4 bytes are zero.
TREL_SSSE3 __m128i pack4(__m128i px) {
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm_shuffle_epi8(px, pick);
}

// 16 pixels to 48 bytes: four packed groups of 12 bytes joined into three full registers.
template <bool Stream> TREL_SSSE3 void rgb24_step16(const unsigned char *s, unsigned char *d) {
    __m128i a = pack4(load16(s)), b = pack4(load16(s + 16));
    __m128i c = pack4(load16(s + 32)), e = pack4(load16(s + 48));
    store16<Stream>(d, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store16<Stream>(d + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store16<Stream>(d + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

// Grey without widening: with s = p - 128 (the pixel bytes with their top bit flipped, read as
// signed), 77 R + 150 G + 29 B = 77 sR + 150 sG + 29 sB + 32768, since the weights add up to
// 256 (and X has weight 0). pmaddubsw takes the weights unsigned and s signed: 77 sR + 150 sG
// and 29 sB fit 16 bits without saturating, and so does their sum t, in -32768..32512. The grey
// value (t + 32768) >> 8 is then (t >> 8) + 128: an arithmetic shift, a signed pack that cannot
// saturate, and the top bit flipped back.
//
// The pmaddubsw pairs (77 sR + 150 sG, 29 sB) of four pixels; phaddw then adds each pair.
TREL_SSSE3 __m128i grey_pairs4(__m128i px) {
    const __m128i flip = _mm_set1_epi8(-128);
    const __m128i weights = _mm_set1_epi32(29 << 16 | 150 << 8 | 77);
    return _mm_maddubs_epi16(weights, _mm_xor_si128(px, flip));
}

template <bool Stream> TREL_SSSE3 void grey_step16(const unsigned char *s, unsigned char *d) {
    __m128i lo = _mm_hadd_epi16(grey_pairs4(load16(s)), grey_pairs4(load16(s + 16)));
    __m128i hi = _mm_hadd_epi16(grey_pairs4(load16(s + 32)), grey_pairs4(load16(s + 48)));
    __m128i bytes = _mm_packs_epi16(_mm_srai_epi16(lo, 8), _mm_srai_epi16(hi, 8));
    store16<Stream>(d, _mm_xor_si128(bytes, _mm_set1_epi8(-128)));
}

// Two 16-byte pieces, lo into the low lane and hi into the high one.
TREL_AVX2 __m256i load2x16(const unsigned char *lo, const unsigned char *hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lo)), load16(hi), 1);
}

// 32 pixels to 96 bytes. Shuffles and byte shifts stay within 128-bit lanes, so the low lane
// takes pixels 0-15 and the high lane pixels 16-31, each joined as in rgb24_step16, and the
// lanes are stored apart (moving halves across lanes costs more than the stores on processors
// that split 256-bit operations).
template <bool Stream> TREL_AVX2 void rgb24_step32(const unsigned char *s, unsigned char *d) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i a = _mm256_shuffle_epi8(load2x16(s, s + 64), pick);
    __m256i b = _mm256_shuffle_epi8(load2x16(s + 16, s + 80), pick);
    __m256i c = _mm256_shuffle_epi8(load2x16(s + 32, s + 96), pick);
    __m256i e = _mm256_shuffle_epi8(load2x16(s + 48, s + 112), pick);
    __m256i o0 = _mm256_or_si256(a, _mm256_bslli_epi128(b, 12));
    __m256i o1 = _mm256_or_si256(_mm256_bsrli_epi128(b, 4), _mm256_bslli_epi128(c, 8));
    __m256i o2 = _mm256_or_si256(_mm256_bsrli_epi128(c, 8), _mm256_bslli_epi128(e, 4));
    store16<Stream>(d, _mm256_castsi256_si128(o0));
    store16<Stream>(d + 16, _mm256_castsi256_si128(o1));
    store16<Stream>(d + 32, _mm256_castsi256_si128(o2));
    store16<Stream>(d + 48, _mm256_extracti128_si256(o0, 1));
    store16<Stream>(d + 64, _mm256_extracti128_si256(o1, 1));
    store16<Stream>(d + 80, _mm256_extracti128_si256(o2, 1));
}

TREL_AVX2 __m256i grey_pairs8(__m256i px) {
    const __m256i flip = _mm256_set1_epi8(-128);
    const __m256i weights = _mm256_set1_epi32(29 << 16 | 150 << 8 | 77);
    return _mm256_maddubs_epi16(weights, _mm256_xor_si256(px, flip));
}

// 32 pixels to 32 bytes, as grey_step16 in each lane: the low lane takes pixels 0-15, the high
// lane pixels 16-31, so the in-lane packs leave the bytes in order.
template <bool Stream> TREL_AVX2 void grey_step32(const unsigned char *s, unsigned char *d) {
    __m256i lo =
        _mm256_hadd_epi16(grey_pairs8(load2x16(s, s + 64)), grey_pairs8(load2x16(s + 16, s + 80)));
    __m256i hi = _mm256_hadd_epi16(grey_pairs8(load2x16(s + 32, s + 96)),
                                   grey_pairs8(load2x16(s + 48, s + 112)));
    __m256i bytes = _mm256_packs_epi16(_mm256_srai_epi16(lo, 8), _mm256_srai_epi16(hi, 8));
    bytes = _mm256_xor_si256(bytes, _mm256_set1_epi8(-128));
    store16<Stream>(d, _mm256_castsi256_si128(bytes));
    store16<Stream>(d + 16, _mm256_extracti128_si256(bytes, 1));
}

// The last pixels of a row, x to width (fewer than 16).
TREL_SSSE3 void rgb24_tail(const unsigned char *row, std::uint64_t stride, std::int32_t x,
                           std::int32_t width, unsigned char *d) {
    std::int32_t left = width - x;
    if (std::uint64_t(x) * 4 + 64 <= stride) {
        alignas(16) unsigned char piece[48];
        rgb24_step16<false>(row + 4 * x, piece);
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
        grey_step16<false>(row + 4 * x, piece);
        std::memcpy(d, piece, std::size_t(left));
    } else {
        trel_convert_grey_scalar(row + 4 * x, stride, left, 1, d);
    }
}

// The pixels that bring d to a 16-byte boundary when each pixel writes bytes_per_pixel (1 or 3)
// bytes: for 3, k pixels move d by 3k, and 3 x 11 = 1 modulo 16.
std::int32_t pixels_to_align(const unsigned char *d, int bytes_per_pixel, std::int32_t width) {
    auto misalign = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(d) & 15);
    std::int32_t gap = (16 - misalign) & 15;
    std::int32_t k = bytes_per_pixel == 1 ? gap : (gap * 11) & 15;
    return k < width ? k : width;
}

template <bool Stream>
__attribute__((target("ssse3"))) void rgb24_ssse3(const unsigned char *src, std::uint64_t stride,
                                                  std::int32_t width, std::int32_t height,
                                                  unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        if (Stream) {
            x = pixels_to_align(dst, 3, width);
            trel_convert_rgb24_scalar(row, stride, x, 1, dst);
            dst += std::size_t(x) * 3;
        }
        for (; x + 16 <= width; x += 16, dst += 48)
            rgb24_step16<Stream>(row + 4 * x, dst);
        if (x < width) rgb24_tail(row, stride, x, width, dst);
        dst += std::size_t(width - x) * 3;
    }
    if (Stream) _mm_sfence();
}

template <bool Stream>
__attribute__((target("avx2"))) void rgb24_avx2(const unsigned char *src, std::uint64_t stride,
                                                std::int32_t width, std::int32_t height,
                                                unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        if (Stream) {
            x = pixels_to_align(dst, 3, width);
            trel_convert_rgb24_scalar(row, stride, x, 1, dst);
            dst += std::size_t(x) * 3;
        }
        for (; x + 32 <= width; x += 32, dst += 96)
            rgb24_step32<Stream>(row + 4 * x, dst);
        if (x + 16 <= width) {
            rgb24_step16<Stream>(row + 4 * x, dst);
            x += 16;
            dst += 48;
        }
        if (x < width) rgb24_tail(row, stride, x, width, dst);
        dst += std::size_t(width - x) * 3;
    }
    if (Stream) _mm_sfence();
}

template <bool Stream>
__attribute__((target("ssse3"))) void grey_ssse3(const unsigned char *src, std::uint64_t stride,
                                                 std::int32_t width, std::int32_t height,
                                                 unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        if (Stream) {
            x = pixels_to_align(dst, 1, width);
            trel_convert_grey_scalar(row, stride, x, 1, dst);
            dst += x;
        }
        for (; x + 16 <= width; x += 16, dst += 16)
            grey_step16<Stream>(row + 4 * x, dst);
        if (x < width) grey_tail(row, stride, x, width, dst);
        dst += width - x;
    }
    if (Stream) _mm_sfence();
}

template <bool Stream>
__attribute__((target("avx2"))) void grey_avx2(const unsigned char *src, std::uint64_t stride,
                                               std::int32_t width, std::int32_t height,
                                               unsigned char *dst) {
    for (std::int32_t y = 0; y < height; ++y) {
        const unsigned char *row = src + std::uint64_t(y) * stride;
        std::int32_t x = 0;
        if (Stream) {
            x = pixels_to_align(dst, 1, width);
            trel_convert_grey_scalar(row, stride, x, 1, dst);
            dst += x;
        }
        for (; x + 32 <= width; x += 32, dst += 32)
            grey_step32<Stream>(row + 4 * x, dst);
        if (x + 16 <= width) {
            grey_step16<Stream>(row + 4 * x, dst);
            x += 16;
            dst += 16;
        }
        if (x < width) grey_tail(row, stride, x, width, dst);
        dst += width - x;
    }
    if (Stream) _mm_sfence();
}

bool large(std::uint64_t stride, std::int32_t height) {
    return stride * std::uint64_t(height) >= trel_convert_stream_from;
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

trel_isa trel_isa_best() {
    __builtin_cpu_init();
    // Zen 1 runs each 256-bit operation as two 128-bit halves and moves data between the halves
    // slowly: there the 128-bit version is the faster one (measured by bench/).
    if (__builtin_cpu_supports("avx2") && !__builtin_cpu_is("znver1")) return trel_isa::avx2;
    if (__builtin_cpu_supports("ssse3")) return trel_isa::ssse3;
    return trel_isa::scalar;
}

void trel_isa_rgb24(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                    std::int32_t width, std::int32_t height, unsigned char *dst) {
    bool stream = large(stride, height);
    if (isa == trel_isa::avx2) {
        if (stream)
            rgb24_avx2<true>(src, stride, width, height, dst);
        else
            rgb24_avx2<false>(src, stride, width, height, dst);
    } else {
        if (stream)
            rgb24_ssse3<true>(src, stride, width, height, dst);
        else
            rgb24_ssse3<false>(src, stride, width, height, dst);
    }
}

void trel_isa_grey(trel_isa isa, const unsigned char *src, std::uint64_t stride, std::int32_t width,
                   std::int32_t height, unsigned char *dst) {
    bool stream = large(stride, height);
    if (isa == trel_isa::avx2) {
        if (stream)
            grey_avx2<true>(src, stride, width, height, dst);
        else
            grey_avx2<false>(src, stride, width, height, dst);
    } else {
        if (stream)
            grey_ssse3<true>(src, stride, width, height, dst);
        else
            grey_ssse3<false>(src, stride, width, height, dst);
    }
}
