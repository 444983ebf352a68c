// Linked into a copy of the fake libmpv to give it a dependency of its own, as a real libmpv has
// its FFmpeg libraries beside it: that copy loads only when its own directory is searched.
extern "C" __declspec(dllimport) int probe_dep_value(void);

namespace {
const int dep_value = probe_dep_value();
}

extern "C" __declspec(dllexport) int fake_mpv_dep_value(void) {
    return dep_value;
}
