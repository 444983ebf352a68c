// Waiting in the unit tests for what another thread does: a condition polled every millisecond
// up to a generous limit, so that a slow, shared machine fails nothing that would have happened.
#pragma once

#include <chrono>
#include <thread>

// Whether pred held within limit_ms milliseconds (20 s by default).
template <typename F> bool eventually(F pred, long long limit_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
