#include "host_env.h"

#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

bool host_setenv(const char *name, const char *value) {
    return setenv(name, value, 1) == 0;
}

int host_thread_count() {
    int n = 0;
    std::error_code ignored;
    // On an error the iterator ends, so the count is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++n;
    return n;
}

std::string host_loaded_library(const char *prefix) {
    struct search {
        const char *prefix;
        std::string found;
    } wanted{prefix, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *w = static_cast<search *>(data);
            const char *name = info->dlpi_name;
            const char *base = name ? std::strrchr(name, '/') : nullptr;
            base = base ? base + 1 : name;
            if (base && std::strncmp(base, w->prefix, std::strlen(w->prefix)) == 0) {
                w->found = name;
                // Nonzero stops the walk at the first match.
                return 1;
            }
            return 0;
        },
        &wanted);
    return wanted.found;
}
