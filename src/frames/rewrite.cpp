// Rewriting a ring file in place.
#include "frames.h"

#include "../platform/platform.h"

bool trel_rewrite_file(const char *path, const unsigned char *data, std::uint64_t len) {
    // A file of the same length is overwritten without truncating it first: truncation hands
    // its pages back to the kernel only for the write to take new ones, which in memory-backed
    // directories costs about as much as the copy itself.
    if (std::FILE *file = trel_file_open(path, "r+b")) {
        bool same = std::fseek(file, 0, SEEK_END) == 0 &&
                    std::ftell(file) == static_cast<long>(len) &&
                    std::fseek(file, 0, SEEK_SET) == 0;
        if (same) {
            std::size_t written = std::fwrite(data, 1, static_cast<std::size_t>(len), file);
            bool closed = std::fclose(file) == 0;
            return written == len && closed;
        }
        std::fclose(file);
    }
    return trel_write_file(path, data, len);
}
