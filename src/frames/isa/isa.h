// The vector conversion passes, implemented once per processor family (x86_64.cpp, or
// generic.cpp where there is none); the build picks the file.
#pragma once

#include "../frames.h"

// trel_isa_available and trel_isa_best (frames.h) are defined there too.

// The passes on isa, which is available and not scalar. Same contract as trel_convert_rgb24 and
// trel_convert_grey.
void trel_isa_rgb24(trel_isa isa, const unsigned char *src, std::uint64_t stride,
                    std::int32_t width, std::int32_t height, unsigned char *dst);
void trel_isa_grey(trel_isa isa, const unsigned char *src, std::uint64_t stride, std::int32_t width,
                   std::int32_t height, unsigned char *dst);
