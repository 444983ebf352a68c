// Library names of a Linux or BSD libmpv: the sonames of the 2.x and 1.x client API, the
// development link, then the distributions' multiarch, lib64 and /usr/local installs, for a
// library the dynamic linker's cache does not list.
#include "mpvlib.h"

const char *const trel_mpv_module_dir_names[] = {"libmpv.so.2", "libmpv.so.1", "libmpv.so",
                                                 nullptr};
const char *const trel_mpv_candidates[] = {"libmpv.so.2",
                                           "libmpv.so.1",
                                           "libmpv.so",
                                           "/usr/lib/x86_64-linux-gnu/libmpv.so.2",
                                           "/usr/lib/aarch64-linux-gnu/libmpv.so.2",
                                           "/usr/lib64/libmpv.so.2",
                                           "/usr/lib/libmpv.so.2",
                                           "/usr/local/lib/libmpv.so.2",
                                           "/usr/local/lib64/libmpv.so.2",
                                           "/usr/local/lib/libmpv.so.1",
                                           nullptr};
