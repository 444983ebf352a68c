// Library names of a Windows libmpv: the names builds of it ship under, and the MSYS2 installs.
#include "mpvlib.h"

const char *const trel_mpv_module_dir_names[] = {"libmpv-2.dll", "mpv-2.dll", "libmpv.dll",
                                                 nullptr};
const char *const trel_mpv_candidates[] = {"libmpv-2.dll",
                                           "mpv-2.dll",
                                           "libmpv.dll",
                                           "C:\\msys64\\ucrt64\\bin\\libmpv-2.dll",
                                           "C:\\msys64\\mingw64\\bin\\libmpv-2.dll",
                                           nullptr};
