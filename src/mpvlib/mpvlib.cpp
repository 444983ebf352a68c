/*
 * Finds and binds libmpv at run time. Each candidate is opened and its required symbols are
 * resolved into a local record. Only a complete record is copied into g_mpv, while the two
 * optional symbols may stay null. trel_mpv_ensure_loaded tries, in order, an explicit path, the
 * TREL_VIDEO_MPV_LIBRARY variable, names in the module's own directory and the fixed candidate
 * list, stopping at the first success. Once g_mpv.loaded is set, later calls return at once.
 * f_available_p and f_version expose this to Lisp.
 */
#include "mpvlib.h"

#include "../platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Zero-initialised, so loaded stays 0 until a complete record is copied in.
trel_mpv_api g_mpv;
trel_mpv_optional_api g_mpv_optional;

namespace {
// The module's directory is read into Win32's MAX_PATH; a longer one is not searched. A library
// name from the lists (the longest has 14 bytes) then always fits after it.
constexpr std::size_t module_dir_cap = 260;
constexpr std::size_t module_dir_name_room = 32;
// 260 bytes of directory plus 32 of room give a 292-byte path buffer.
constexpr std::size_t module_dir_path_cap = module_dir_cap + module_dir_name_room;

// The slot is written even when the symbol is missing; the answer is true only for a non-null
// address.
template <typename F> bool resolve(void *lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(trel_lib_symbol(lib, name));
    return slot != nullptr;
}
} // namespace

bool trel_mpv_try_load_one(const char *path) {
    // A null or empty path fails before anything is opened.
    if (!path || !*path) return false;
    void *lib = nullptr;
    // A text with either separator is first opened as a path. A bare name, or a path whose open
    // failed, then goes to the name-based open.
    if (std::strchr(path, '\\') || std::strchr(path, '/')) lib = trel_lib_open_path(path);
    if (!lib) lib = trel_lib_open_name(path);
    if (!lib) return false;

    trel_mpv_api api{};
    api.lib = lib;
    // Set only in the local record, so loaded reaches g_mpv together with every function pointer.
    api.loaded = 1;
    // && stops at the first missing symbol, and the library is then closed below.
    bool complete =
        resolve(lib, "mpv_client_api_version", api.mpv_client_api_version) &&
        resolve(lib, "mpv_error_string", api.mpv_error_string) &&
        resolve(lib, "mpv_free", api.mpv_free) &&
        resolve(lib, "mpv_free_node_contents", api.mpv_free_node_contents) &&
        resolve(lib, "mpv_create", api.mpv_create) &&
        resolve(lib, "mpv_initialize", api.mpv_initialize) &&
        resolve(lib, "mpv_terminate_destroy", api.mpv_terminate_destroy) &&
        resolve(lib, "mpv_set_option_string", api.mpv_set_option_string) &&
        resolve(lib, "mpv_command", api.mpv_command) &&
        resolve(lib, "mpv_set_property", api.mpv_set_property) &&
        resolve(lib, "mpv_set_property_string", api.mpv_set_property_string) &&
        resolve(lib, "mpv_get_property", api.mpv_get_property) &&
        resolve(lib, "mpv_get_property_string", api.mpv_get_property_string) &&
        resolve(lib, "mpv_wait_event", api.mpv_wait_event) &&
        resolve(lib, "mpv_render_context_create", api.mpv_render_context_create) &&
        resolve(lib, "mpv_render_context_set_update_callback",
                api.mpv_render_context_set_update_callback) &&
        resolve(lib, "mpv_render_context_update", api.mpv_render_context_update) &&
        resolve(lib, "mpv_render_context_render", api.mpv_render_context_render) &&
        resolve(lib, "mpv_render_context_report_swap", api.mpv_render_context_report_swap) &&
        resolve(lib, "mpv_render_context_free", api.mpv_render_context_free);
    if (!complete) {
        trel_lib_close(lib);
        return false;
    }
    // The optional record is published before g_mpv, so a reader that sees loaded already finds it
    // filled.
    trel_mpv_optional_api optional{};
    resolve(lib, "mpv_set_wakeup_callback", optional.mpv_set_wakeup_callback);
    resolve(lib, "mpv_observe_property", optional.mpv_observe_property);
    g_mpv_optional = optional;
    // Published in one block so that no reader ever sees a partly filled record.
    std::memcpy(static_cast<void *>(&g_mpv), &api, sizeof api);
    return true;
}

// The module's own directory, with its trailing separator, or false when it cannot be told.
static bool module_directory(char *dir, std::size_t cap) {
    // A result of 0, or one that reaches cap, means the path is unknown or truncated, so no
    // directory is searched.
    std::size_t n = trel_module_path(dir, cap);
    if (n < 1 || n >= cap) return false;
    char *back = std::strrchr(dir, '\\');
    char *fwd = std::strrchr(dir, '/');
    // Pointers are ordered only when both point into the path.
    char *sep = !back ? fwd : !fwd ? back : back > fwd ? back : fwd;
    if (!sep) return false;
    // Cutting after the separator keeps it. For example, "/x/y/m.so" becomes "/x/y/", ready for a
    // name to be appended.
    sep[1] = '\0';
    return true;
}

bool trel_mpv_ensure_loaded(const char *explicit_path) {
    // A loaded library is never replaced, so an explicit path given later is ignored.
    if (g_mpv.loaded) return true;
    // A failed candidate leaves nothing behind, so each later call searches the whole order again.
    if (explicit_path && trel_mpv_try_load_one(explicit_path)) return true;
    if (const char *env = std::getenv("TREL_VIDEO_MPV_LIBRARY"))
        if (trel_mpv_try_load_one(env)) return true;

    char dir[module_dir_cap];
    if (module_directory(dir, sizeof dir)) {
        // Both name lists end with a null entry.
        for (const char *const *name = trel_mpv_module_dir_names; *name; ++name) {
            char path[module_dir_path_cap];
            std::snprintf(path, sizeof path, "%s%s", dir, *name);
            if (trel_mpv_try_load_one(path)) return true;
        }
    }
    for (const char *const *c = trel_mpv_candidates; *c; ++c)
        if (trel_mpv_try_load_one(*c)) return true;
    return false;
}

emacs_value f_available_p(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_owned_str path;
    // A string holding a NUL byte gives a null path and the usual search. For a non-string PATH
    // the search also runs, and the error Emacs recorded is raised when the primitive returns.
    if (nargs > 0 && l.non_nil(args[0])) path = trel_own_lisp_string(env, args[0]);
    return l.boolean(trel_mpv_ensure_loaded(path.get()));
}

emacs_value f_version(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    trel_lisp l{env};
    if (!trel_mpv_ensure_loaded(nullptr)) return l.nil();
    // The version is cut to its low 32 bits, unsigned, so the integer is never negative.
    return l.integer(static_cast<std::uint32_t>(g_mpv.mpv_client_api_version()));
}
