// Frame capture in C++: the conversion passes on every instruction set against the portable
// loops, the TIFF and PPM layouts byte for byte, the stride rule, and the grow-only buffers of a
// player record rendered through the fake libmpv.
#include "frames/frames.h"
#include "mpvlib/mpvlib.h"
#include "platform/platform.h"
#include "lifecycle/lifecycle.h"
#include "unit/support/fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Only the SSSE3 and AVX2 versions this processor reports at run time are returned, so the list
// can be empty, and the conversion tests then skip instead of failing.
std::vector<trel_isa> vector_isas() {
    std::vector<trel_isa> out;
    for (trel_isa isa : {trel_isa::ssse3, trel_isa::avx2})
        if (trel_isa_available(isa)) out.push_back(isa);
    return out;
}

// A source frame of exactly height x stride bytes (so that AddressSanitizer sees any read past
// it), colour bytes random in 0..0xED, byte 3 of every pixel and the row padding 0xEE.
bytes random_frame(std::mt19937 &rng, std::int32_t width, std::int32_t height,
                   std::uint64_t stride) {
    bytes src(std::size_t(height) * stride, 0xEE);
    // Colour bytes stop at 0xED, one short of the 0xEE fill, so any 0xEE found in an output can
    // only have come from byte 3 of a pixel or from row padding.
    std::uniform_int_distribution<int> colour(0, 0xED);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                src[std::size_t(y) * stride + std::size_t(x) * 4 + c] =
                    static_cast<unsigned char>(colour(rng));
    return src;
}

// Runs a pass into a block with a guard zone after its len bytes, and checks the guard.
template <typename Pass> bytes run_guarded(std::size_t len, Pass pass) {
    // The guard is 64 bytes past len and is filled with 0xA5, so a pass that writes past its
    // output is caught even when it stays inside the vector's allocation, where AddressSanitizer
    // would not notice.
    constexpr std::size_t guard = 64;
    bytes out(len + guard, 0xA5);
    pass(out.data());
    // Only the first changed guard byte is reported, so one overrun gives one failure. The block
    // is then cut back to len so that callers compare just the output.
    for (std::size_t i = len; i < len + guard; ++i)
        if (out[i] != 0xA5) {
            ADD_FAILURE() << "output overrun at byte " << i << " of " << len;
            break;
        }
    out.resize(len);
    return out;
}

std::string hex(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes are written as uppercase hex pairs, sixteen to a line, with a space between pairs
        // and a newline before each new group of sixteen. For example, the bytes 0x12 0x34 0x56
        // become "12 34 56", with no trailing separator.
        if (i % 16 == 0)
            s += i ? "\n" : "";
        else
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads an unsigned 32-bit little-endian value. For example, the bytes 00 20 00 00 give 8192.
std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A bare player record, as the create primitive makes it, without a core: enough for the
// encoders, which use only its buffers.
struct bare_player {
    // The record is made with a null core, so only its buffers are used. The destructor gives back
    // the core reference first and then the record reference.
    trel_mpv_player *p = trel_mpv_player_new(nullptr);
    ~bare_player() {
        trel_mpv_drop_mpv_ref(p); // releases both buffers
        trel_mpv_drop_ref(p);
    }
};

} // namespace

TEST(ConvertPasses, VectorVersionsMatchThePortableLoopsByteForByte) {
    std::vector<trel_isa> isas = vector_isas();
    if (isas.empty()) GTEST_SKIP() << "this processor has no vector version";
    // A fixed seed makes a failing width, stride and height reproduce on every run.
    std::mt19937 rng(20240611);
    // Every width from 1 to 130 is tried, so full vector steps and every short tail after them
    // come up at each stride.
    for (std::int32_t width = 1; width <= 130; ++width) {
        const std::uint64_t tight = std::uint64_t(width) * 4;
        // The frame buffer's stride, a tight one, and odd ones (pixels off every alignment).
        for (std::uint64_t stride : {trel_frame_stride(width), tight, tight + 1, tight + 37}) {
            for (std::int32_t height : {1, 3}) {
                SCOPED_TRACE("width " + std::to_string(width) + " stride " +
                             std::to_string(stride) + " height " + std::to_string(height));
                // The source is exactly height * stride bytes. An over-read by any pass therefore
                // lands outside the vector.
                bytes src = random_frame(rng, width, height, stride);
                std::size_t n = std::size_t(width) * std::size_t(height);
                bytes rgb = run_guarded(n * 3, [&](unsigned char *d) {
                    trel_convert_rgb24_scalar(src.data(), stride, width, height, d);
                });
                bytes grey = run_guarded(n, [&](unsigned char *d) {
                    trel_convert_grey_scalar(src.data(), stride, width, height, d);
                });
                // The reference itself, pixel by pixel.
                for (std::size_t i = 0; i < n; ++i) {
                    // Output pixel i comes from row i / width and column i % width of the strided
                    // source.
                    const unsigned char *px = &src[(i / width) * stride + (i % width) * 4];
                    ASSERT_EQ(0, std::memcmp(&rgb[i * 3], px, 3)) << "pixel " << i;
                    // The weights add up to 256, so white gives (256 * 255) >> 8 = 255 and the
                    // shift truncates rather than rounds.
                    ASSERT_EQ(grey[i], (77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8);
                }
                for (trel_isa isa : isas) {
                    SCOPED_TRACE(trel_isa_name(isa));
                    bytes v_rgb = run_guarded(n * 3, [&](unsigned char *d) {
                        trel_convert_rgb24_on(isa, src.data(), stride, width, height, d);
                    });
                    bytes v_grey = run_guarded(n, [&](unsigned char *d) {
                        trel_convert_grey_on(isa, src.data(), stride, width, height, d);
                    });
                    // The vector output must equal the portable output byte for byte; the guard
                    // has already been checked inside run_guarded.
                    ASSERT_EQ(v_rgb, rgb);
                    ASSERT_EQ(v_grey, grey);
                }
            }
        }
    }
}

// Large frames take streaming stores, which need aligned addresses: every misalignment of the
// output (the PPM body starts 15 to 17 bytes into its block) and rows that leave it misaligned.
TEST(ConvertPasses, LargeFramesMatchAtEveryOutputAlignment) {
    std::vector<trel_isa> isas = vector_isas();
    if (isas.empty()) GTEST_SKIP() << "this processor has no vector version";
    std::mt19937 rng(99);
    for (std::int32_t width : {1024, 1031, 1050}) {
        const std::uint64_t stride = trel_frame_stride(width);
        // Adding one row makes height * stride exceed trel_convert_stream_from, so these frames
        // reach the large-frame path.
        const std::int32_t height = std::int32_t(trel_convert_stream_from / stride) + 1;
        bytes src = random_frame(rng, width, height, stride);
        const std::size_t n = std::size_t(width) * std::size_t(height);
        bytes rgb(n * 3), grey(n);
        trel_convert_rgb24_scalar(src.data(), stride, width, height, rgb.data());
        trel_convert_grey_scalar(src.data(), stride, width, height, grey.data());
        for (trel_isa isa : isas) {
            // Offsets 0 to 17 shift the destination off every 16-byte boundary and back onto it,
            // including 16 itself.
            for (std::size_t offset : {0, 1, 5, 15, 16, 17}) {
                SCOPED_TRACE(std::string(trel_isa_name(isa)) + " width " + std::to_string(width) +
                             " offset " + std::to_string(offset));
                bytes v_rgb = run_guarded(offset + n * 3, [&](unsigned char *d) {
                    trel_convert_rgb24_on(isa, src.data(), stride, width, height, d + offset);
                });
                // Only the bytes after the offset are output; the prefix is checked separately
                // below.
                ASSERT_TRUE(std::equal(rgb.begin(), rgb.end(), v_rgb.begin() + offset));
                bytes v_grey = run_guarded(offset + n, [&](unsigned char *d) {
                    trel_convert_grey_on(isa, src.data(), stride, width, height, d + offset);
                });
                ASSERT_TRUE(std::equal(grey.begin(), grey.end(), v_grey.begin() + offset));
                // The offset bytes in front of the output must still hold the 0xA5 fill, which
                // shows that no store was aligned downward into them.
                EXPECT_EQ(std::count(v_rgb.begin(), v_rgb.begin() + offset, 0xA5), offset);
                EXPECT_EQ(std::count(v_grey.begin(), v_grey.begin() + offset, 0xA5), offset);
            }
        }
    }
}

TEST(ConvertPasses, TheFourthByteNeverReachesTheOutput) {
    std::mt19937 rng(7);
    const std::int32_t width = 77, height = 5; // a 32-pixel, a 16-pixel and a tail step per row
    const std::uint64_t stride = trel_frame_stride(width);
    bytes src = random_frame(rng, width, height, stride); // byte 3 and padding hold 0xEE
    std::vector<trel_isa> isas = vector_isas();
    // The portable path is added to the list, so the fourth-byte rule is checked even when no
    // vector version exists.
    isas.push_back(trel_isa::scalar);
    for (trel_isa isa : isas) {
        SCOPED_TRACE(trel_isa_name(isa));
        bytes rgb(std::size_t(width) * height * 3);
        trel_convert_rgb24_on(isa, src.data(), stride, width, height, rgb.data());
        // This holds because random colours never reach 0xEE, so a zero count proves that no byte
        // 3 or padding byte was copied.
        EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0xEE), 0);

        // Grey: the same frame with byte 3 and the padding at 0 and at 255 gives the same bytes.
        bytes grey[2];
        for (int pass = 0; pass < 2; ++pass) {
            bytes s = src;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (i % stride >= std::size_t(width) * 4 || i % 4 == 3) s[i] = pass ? 0xFF : 0x00;
            grey[pass].resize(std::size_t(width) * height);
            trel_convert_grey_on(isa, s.data(), stride, width, height, grey[pass].data());
        }
        // Equal outputs with the ignored bytes at 0x00 and at 0xFF show that grey reads only the
        // three colour bytes.
        EXPECT_EQ(grey[0], grey[1]);
    }
}

TEST(ConvertPasses, GreyOfThePureColours) {
    struct row {
        unsigned char r, g, b, grey;
    } rows[] = {
        {255, 255, 255, 255}, {255, 0, 0, 76}, {0, 255, 0, 149}, {0, 0, 255, 28}, {0, 0, 0, 0}};
    std::vector<trel_isa> isas = vector_isas();
    isas.push_back(trel_isa::scalar);
    for (const row &r : rows) {
        for (std::int32_t width : {1, 16, 45}) {
            const std::uint64_t stride = trel_frame_stride(width);
            // Two rows are filled with 0xFF so that byte 3 and the padding are nonzero. The widths
            // 1, 16 and 45 give a single pixel, one exact 16-pixel run, and runs with a tail.
            bytes src(stride * 2, 0xFF);
            for (std::int32_t x = 0; x < width * 2; ++x) {
                // The pixel index x runs over both rows: x / width is the row and x % width the
                // column.
                std::size_t at = (x / width) * stride + (x % width) * 4;
                src[at] = r.r, src[at + 1] = r.g, src[at + 2] = r.b;
            }
            for (trel_isa isa : isas) {
                bytes grey(std::size_t(width) * 2);
                trel_convert_grey_on(isa, src.data(), stride, width, 2, grey.data());
                EXPECT_EQ(grey, bytes(grey.size(), r.grey))
                    << trel_isa_name(isa) << " width " << width << " rgb " << int(r.r) << ","
                    << int(r.g) << "," << int(r.b);
            }
        }
    }
}

TEST(FrameLayout, StrideIsFourBytesAPixelRaisedToSixtyFour) {
    struct row {
        std::int32_t width;
        std::uint64_t stride;
    } rows[] = {{1, 64},   {16, 64},    {17, 128},    {32, 128},
                {33, 192}, {640, 2560}, {1920, 7680}, {8192, 32768}};
    for (const row &r : rows)
        EXPECT_EQ(trel_frame_stride(r.width), r.stride) << r.width;
}

TEST(FrameLayout, FrameBlocksAreAlignedToSixtyFour) {
    for (std::uint64_t size : {64u, 128u, 4096u, 8294400u}) {
        unsigned char *block = trel_frame_buffer_alloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
        trel_frame_buffer_free(block);
    }
    // Passing null is only required not to crash.
    trel_frame_buffer_free(nullptr);
}

TEST(Tiff, TheHeaderOfATwoByOneFrame) {
    const char *expected = "49 49 2A 00 08 00 00 00 09 00 00 01 04 00 01 00\n"
                           "00 00 02 00 00 00 01 01 04 00 01 00 00 00 01 00\n"
                           "00 00 02 01 03 00 03 00 00 00 7A 00 00 00 03 01\n"
                           "03 00 01 00 00 00 01 00 00 00 06 01 03 00 01 00\n"
                           "00 00 02 00 00 00 11 01 04 00 01 00 00 00 80 00\n"
                           "00 00 15 01 03 00 01 00 00 00 03 00 00 00 16 01\n"
                           "04 00 01 00 00 00 01 00 00 00 17 01 04 00 01 00\n"
                           "00 00 06 00 00 00 00 00 00 00 08 00 08 00 08 00";
    unsigned char header[128];
    std::memset(header, 0x5A, sizeof header); // every byte the layout leaves is cleared
    // The 0x5A fill shows that every one of the 128 header bytes is written, including the bytes
    // between entries.
    trel_tiff_header(header, 2, 1);
    EXPECT_EQ(hex(header, 128), expected);
}

TEST(Tiff, TheLargestFrameStillFitsItsByteCount) {
    unsigned char header[128];
    // The strip byte count is 8192 * 8192 * 3 = 201326592, which still fits in the 32-bit field.
    trel_tiff_header(header, 8192, 8192);
    EXPECT_EQ(le32(header + 18), 8192u);       // ImageWidth
    EXPECT_EQ(le32(header + 30), 8192u);       // ImageLength
    EXPECT_EQ(le32(header + 102), 8192u);      // RowsPerStrip
    EXPECT_EQ(le32(header + 114), 201326592u); // StripByteCounts
}

TEST(Tiff, OnePixelMakesA131ByteFile) {
    bare_player bp;
    alignas(64) unsigned char src[64];
    std::memset(src, 0xEE, sizeof src);
    src[0] = 0x12, src[1] = 0x34, src[2] = 0x56;
    std::uint64_t len = 0;
    // A return of 1 means success. The file is 128 header bytes plus one 3-byte pixel, and the
    // four 0xEE bytes after the colour must not appear in it.
    ASSERT_EQ(trel_mpv_pack_rgb24_tiff(bp.p, src, 64, 1, 1, &len), 1);
    ASSERT_EQ(len, 131u);
    EXPECT_EQ(le32(bp.p->out_buf + 114), 3u); // StripByteCounts
    EXPECT_EQ(hex(bp.p->out_buf + 128, 3), "12 34 56");
}

TEST(Tiff, RowsOfAFivePixelFrameAre15BytesFromA64ByteStride) {
    bare_player bp;
    // Five pixels need 20 bytes, which round up to a stride of 64. Each output row is 15 bytes, so
    // three rows give 45 bytes after the 128-byte header.
    const std::int32_t width = 5, height = 3;
    const std::uint64_t stride = trel_frame_stride(width);
    ASSERT_EQ(stride, 64u);
    std::mt19937 rng(5);
    bytes src = random_frame(rng, width, height, stride);
    std::uint64_t len = 0;
    ASSERT_EQ(trel_mpv_pack_rgb24_tiff(bp.p, src.data(), stride, width, height, &len), 1);
    ASSERT_EQ(len, 128u + 45u);
    EXPECT_EQ(le32(bp.p->out_buf + 114), 45u);
    const unsigned char *pixels = bp.p->out_buf + 128;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            EXPECT_EQ(0, std::memcmp(pixels + (y * width + x) * 3, &src[y * stride + x * 4], 3))
                << x << "," << y;
    // The 0xEE fill marks byte 3 and the 44 padding bytes of each row; none of them may reach the
    // TIFF body.
    EXPECT_EQ(std::count(pixels, pixels + 45, 0xEE), 0);
}

TEST(Ppm, HeaderLengths) {
    struct row {
        std::int32_t width, height;
        const char *header;
    } rows[] = {{1, 1, "P6\n1 1\n255\n"},
                {640, 480, "P6\n640 480\n255\n"},
                {2049, 10, "P6\n2049 10\n255\n"},
                {8192, 8192, "P6\n8192 8192\n255\n"}};
    for (const row &r : rows) {
        char out[48];
        int n = trel_ppm_header(out, r.width, r.height);
        EXPECT_EQ(std::string(out, std::size_t(n)), r.header);
    }
    char out[48];
    // The header "P6\n1 1\n255\n" is 11 characters long, and the 8192-by-8192 header is 17. The
    // return value is the length without a terminator.
    EXPECT_EQ(trel_ppm_header(out, 1, 1), 11);
    EXPECT_EQ(trel_ppm_header(out, 8192, 8192), 17);
}

// A player with a core and a software render context from the fake libmpv.
class FakeRender : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_controls fake{};
        ASSERT_TRUE(load_fake(&fake));
        reset_ = fake.reset;
        count_ = fake.count;
        set_ = fake.set;
        // The fake's counters are reset before the player is made, so the counts in each test
        // start from zero.
        reset_();
        p_ = trel_mpv_player_new(g_mpv.mpv_create());
        ASSERT_NE(p_, nullptr);
        // The parameter data is a non-const pointer, so the API type is kept in a writable array.
        // The list ends with an INVALID entry.
        char sw[] = "sw";
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, sw},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        ASSERT_EQ(g_mpv.mpv_render_context_create(&p_->render_ctx, p_->mpv, params), 0);
    }
    void TearDown() override {
        // If SetUp failed before the player existed, there is nothing to tear down.
        if (!p_) return;
        trel_mpv_teardown(p_);
        trel_mpv_drop_ref(p_);
    }

    trel_mpv_player *p_ = nullptr;
    void (*reset_)() = nullptr;
    long long (*count_)(const char *) = nullptr;
    void (*set_)(const char *, long long) = nullptr;
};

TEST_F(FakeRender, BuffersOnlyGrow) {
    std::uint64_t stride = 0, len = 0;
    // Width 1920 gives 7680 bytes per row, already a multiple of 64, so the frame block holds
    // exactly 7680 * 1080 bytes.
    ASSERT_TRUE(trel_mpv_render_sw(p_, 1920, 1080, &stride));
    EXPECT_EQ(stride, 7680u);
    EXPECT_EQ(p_->frame_cap, 7680u * 1080);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p_->frame_buf) % 64, 0u);
    ASSERT_EQ(trel_mpv_pack_rgb24_tiff(p_, p_->frame_buf, stride, 1920, 1080, &len), 1);
    EXPECT_EQ(len, 1920u * 1080 * 3 + 128);
    unsigned char *frame = p_->frame_buf, *out = p_->out_buf;
    std::uint64_t frame_cap = p_->frame_cap, out_cap = p_->out_cap;

    ASSERT_TRUE(trel_mpv_render_sw(p_, 640, 480, &stride));
    EXPECT_EQ(stride, 2560u);
    ASSERT_EQ(trel_mpv_pack_rgb24_tiff(p_, p_->frame_buf, stride, 640, 480, &len), 1);
    EXPECT_EQ(len, 640u * 480 * 3 + 128);
    // The smaller 640-by-480 render reuses the same frame and output blocks; their capacities stay
    // at the 1920-by-1080 sizes.
    EXPECT_EQ(p_->frame_buf, frame);
    EXPECT_EQ(p_->frame_cap, frame_cap);
    EXPECT_EQ(p_->out_buf, out);
    EXPECT_EQ(p_->out_cap, out_cap);
    // The smaller frame's TIFF is whole in the larger block: the fake's colour, never byte 3.
    EXPECT_EQ(le32(p_->out_buf + 18), 640u);
    // The first pixel carries the fake renderer's colour, which shows that the small frame was
    // converted from the reused block.
    EXPECT_EQ(hex(p_->out_buf + 128, 3), "11 22 33");
    EXPECT_EQ(std::count(p_->out_buf + 128, p_->out_buf + len, 0xEE), 0);

    // An encoder that needs less keeps the block too; one that needs more replaces it.
    EXPECT_TRUE(trel_mpv_out_reserve(p_, 10));
    EXPECT_EQ(p_->out_buf, out);
    EXPECT_EQ(p_->out_cap, out_cap);
    // A request one byte above the current capacity replaces the block and sets the capacity to
    // exactly that size, without rounding up.
    EXPECT_TRUE(trel_mpv_out_reserve(p_, out_cap + 1));
    EXPECT_EQ(p_->out_cap, out_cap + 1);
}

TEST_F(FakeRender, AFailedRenderKeepsTheGrownBufferAndReportsNoSwap) {
    // A render result of -1 makes the fake's render call fail. The stride is preset to a sentinel
    // value to show that failure leaves it unwritten.
    set_("render-result", -1);
    std::uint64_t stride = 12345;
    EXPECT_FALSE(trel_mpv_render_sw(p_, 100, 50, &stride));
    EXPECT_EQ(stride, 12345u); // untouched on failure
    EXPECT_EQ(count_("render"), 1);
    EXPECT_EQ(count_("report-swap"), 0);
    // Width 100 gives 400 bytes, which round up to a stride of 448. The block reaches 448 * 50
    // bytes even though the render failed.
    EXPECT_EQ(p_->frame_cap, 448u * 50); // the block grew before libmpv was asked

    set_("render-result", 0);
    // Once the fake succeeds again, the same size renders, the stride is written, and the swap is
    // reported once.
    EXPECT_TRUE(trel_mpv_render_sw(p_, 100, 50, &stride));
    EXPECT_EQ(stride, 448u);
    EXPECT_EQ(count_("report-swap"), 1);
}
