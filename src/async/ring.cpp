// The ring bookkeeping and pacing arithmetic of the background pipeline.
#include "async.h"

#include "../player/player.h"

#include <cstdio>
#include <cstring>

// Scans forward from next with wraparound, e.g. next 11 with 11, 0 and 1 excluded gives 2.
int trel_ring_choose_slot(int next, int shown, int prev_shown, int ready) {
    for (int i = 0; i < trel_ring_slots; ++i) {
        int slot = (next + i) % trel_ring_slots;
        if (slot != shown && slot != prev_shown && slot != ready) return slot;
    }
    return next; // unreachable: three exclusions leave nine slots
}

std::int64_t trel_pacing_interval_ns(std::int64_t fps) {
    // Integer division truncates: 30 fps gives 33333333 ns, while 0 or 121 give 0.
    return fps >= 1 && fps <= 120 ? 1000000000 / fps : 0;
}

std::uint32_t trel_pacing_wait_ms(std::int64_t interval_ns, std::int64_t last_frame_ns,
                                  std::int64_t now_ns) {
    if (interval_ns <= 0 || last_frame_ns <= 0) return 0;
    // The deadline is the last frame's start plus one interval, e.g. 1000000000 + 33333333 -
    // 1010000000 = 23333333 ns left.
    std::int64_t remaining = interval_ns + last_frame_ns - now_ns;
    if (remaining <= 1000000) return 0;
    if (remaining > 100000000) remaining = 100000000;
    // Rounds up, so 23333333 ns becomes 24 ms and the wait never ends before the deadline.
    return static_cast<std::uint32_t>((remaining + 999999) / 1000000);
}

void trel_ring_path(char *buf, std::size_t cap, const char *prefix, int slot) {
    std::snprintf(buf, cap, "%s-%d.tif", prefix, slot);
}

bool trel_ring_directory(char *buf, std::size_t cap, const char *prefix) {
    const char *slash = std::strrchr(prefix, '/');
    // A prefix whose only slash is its first byte names the root, which is refused.
    if (!slash || slash == prefix) return false;
    std::size_t len = std::size_t(slash - prefix);
    // At least one byte must stay free for the terminating NUL.
    if (len >= cap) return false;
    std::memcpy(buf, prefix, len);
    buf[len] = '\0';
    return true;
}

void trel_ring_path_of(char *buf, std::size_t cap, const trel_mpv_player *p, int slot) {
    if (p->pipeline.ring_ppm)
        std::snprintf(buf, cap, "%s-%d.ppm", p->pipeline.path_prefix, slot);
    else
        trel_ring_path(buf, cap, p->pipeline.path_prefix, slot);
}
