// Library names of a macOS libmpv: the install names, then Homebrew (Apple silicon and Intel)
// and MacPorts.
#include "mpvlib.h"

const char *const trel_mpv_module_dir_names[] = {"libmpv.2.dylib", "libmpv.dylib", nullptr};
const char *const trel_mpv_candidates[] = {"libmpv.2.dylib",
                                           "libmpv.dylib",
                                           "/opt/homebrew/lib/libmpv.2.dylib",
                                           "/usr/local/lib/libmpv.2.dylib",
                                           "/opt/local/lib/libmpv.2.dylib",
                                           nullptr};
