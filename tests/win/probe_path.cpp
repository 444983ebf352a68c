// A library with the platform layer linked in, answering the layer's own-path query: it must
// name this library's file, not the program that loaded it.
#include "platform/platform.h"

extern "C" __declspec(dllexport) std::size_t probe_module_path(char *buf, std::size_t cap) {
    return trel_module_path(buf, cap);
}
