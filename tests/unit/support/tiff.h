// Reading back what the module wrote: a file's bytes, and the uncompressed RGB TIFF layout of
// its frames (a 128-byte header, little-endian, the size at bytes 18 and 30, then the pixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The width and height in a TIFF's header, and whether its length matches them.
struct tiff_file {
    bool whole = false;
    std::uint32_t width = 0, height = 0;
};

inline tiff_file parse_tiff(const std::string &bytes) {
    tiff_file t;
    if (bytes.size() < 128 || bytes.compare(0, 4, "II*\0", 4) != 0) return t;
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) |
               std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
    };
    t.width = u32(18);
    t.height = u32(30);
    t.whole = bytes.size() == 128 + std::uint64_t(t.width) * t.height * 3;
    return t;
}

inline tiff_file read_tiff(const std::filesystem::path &path) {
    return parse_tiff(read_file(path));
}

// Whether bytes are a whole w x h TIFF whose every pixel is the colour rgb (0xRRGGBB).
inline bool is_tiff(const std::string &bytes, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    tiff_file t = parse_tiff(bytes);
    if (!t.whole || t.width != w || t.height != h) return false;
    for (std::size_t i = 128; i < bytes.size(); i += 3)
        if (static_cast<unsigned char>(bytes[i]) != ((rgb >> 16) & 0xFF) ||
            static_cast<unsigned char>(bytes[i + 1]) != ((rgb >> 8) & 0xFF) ||
            static_cast<unsigned char>(bytes[i + 2]) != (rgb & 0xFF))
            return false;
    return true;
}
