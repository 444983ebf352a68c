// Commands and properties: thin, synchronous bridges from Lisp values to libmpv's client calls.
#include "control.h"

#include "../mpvlib/mpvlib.h"
#include "../player/player.h"

#include <cstdlib>
#include <cstring>

emacs_value trel_mpv_error_pair(emacs_env *env, int code) {
    trel_lisp l{env};
    return l.cons(l.integer(code), trel_make_str(env, g_mpv.mpv_error_string(code)));
}

// One of the module's own error pairs, its text made from the literal.
static emacs_value own_error(emacs_env *env, int code, const char *text) {
    trel_lisp l{env};
    return l.cons(l.integer(code), trel_make_str(env, text));
}

namespace {
constexpr std::int64_t command_args_max = 64;
} // namespace

emacs_value f_command(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p) return own_error(env, MPV_ERROR_UNINITIALIZED, "uninitialized");

    emacs_value length = l.sym("length"), car = l.sym("car"), cdr = l.sym("cdr");
    std::int64_t n = l.to_integer(l.call(length, {args[1]}));
    if (n < 1 || n > command_args_max)
        return own_error(env, MPV_ERROR_INVALID_PARAMETER, "invalid command length");

    // The copies are given back on every way out; argv ends with null, as libmpv expects.
    trel_owned_str copies[command_args_max];
    const char *argv[command_args_max + 1] = {};
    emacs_value cell = args[1];
    for (std::int64_t i = 0; i < n; ++i) {
        copies[i] = trel_own_lisp_string(env, l.call(car, {cell}));
        if (!copies[i])
            return own_error(env, MPV_ERROR_INVALID_PARAMETER, "command args must be strings");
        argv[i] = copies[i].get();
        cell = l.call(cdr, {cell});
    }

    int result = g_mpv.mpv_command(p->mpv, argv);
    if (result >= 0) return l.integer(0);
    return trel_mpv_error_pair(env, result);
}

emacs_value f_set_property(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p) return l.nil();
    trel_owned_str owned_name = trel_own_lisp_string(env, args[1]);
    if (!owned_name) return l.nil();
    const char *name = owned_name.get();

    emacs_value value = args[2];
    emacs_value type = env->type_of(env, value);
    int result;
    if (!l.non_nil(value)) {
        int flag = 0;
        result = g_mpv.mpv_set_property(p->mpv, name, MPV_FORMAT_FLAG, &flag);
    } else if (l.eq(value, l.t())) {
        int flag = 1;
        result = g_mpv.mpv_set_property(p->mpv, name, MPV_FORMAT_FLAG, &flag);
    } else if (l.eq(type, l.sym("integer"))) {
        if (!l.fits_int64(value)) // the range of libmpv's INT64 format
            return trel_mpv_error_pair(env, MPV_ERROR_INVALID_PARAMETER);
        std::int64_t i = l.to_integer(value);
        result = g_mpv.mpv_set_property(p->mpv, name, MPV_FORMAT_INT64, &i);
    } else if (l.eq(type, l.sym("float"))) {
        double d = l.to_real(value);
        result = g_mpv.mpv_set_property(p->mpv, name, MPV_FORMAT_DOUBLE, &d);
    } else {
        trel_owned_str text = trel_own_lisp_string(env, value);
        if (!text) return l.nil();
        result = g_mpv.mpv_set_property_string(p->mpv, name, text.get());
    }
    if (result >= 0) return l.t();
    return trel_mpv_error_pair(env, result);
}

// Whether a node tree holds a string node without text.
static bool holds_null_text(const mpv_node *node, int depth = 0) {
    switch (trel_mpv_enum_value(node->format)) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        return node->u.string == nullptr;
    case MPV_FORMAT_NODE_ARRAY:
    case MPV_FORMAT_NODE_MAP: {
        const mpv_node_list *list = node->u.list;
        if (!list || !list->values || depth > 64) return false;
        for (int i = 0; i < list->num; ++i)
            if (holds_null_text(&list->values[i], depth + 1)) return true;
        return false;
    }
    default:
        return false;
    }
}

// libmpv 0.35 describes an option that stores no value (-v, --version, --list-options...) with a
// "default-value" string node whose text is null, and the string form of that option-info entry
// formats the null text and crashes the process. Entries under option-info/ are therefore read in
// the node form first; one that holds a null text is a read libmpv cannot format, and fails.
static bool string_form_crashes(mpv_handle *core, const char *name) {
    static const char prefix[] = "option-info/";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    mpv_node node;
    std::memset(&node, 0, sizeof node);
    if (g_mpv.mpv_get_property(core, name, MPV_FORMAT_NODE, &node) < 0) return false;
    bool crashes = holds_null_text(&node);
    g_mpv.mpv_free_node_contents(&node);
    return crashes;
}

emacs_value f_get_property(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    emacs_value result = l.nil();
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p) return result;
    trel_owned_str owned_name = trel_own_lisp_string(env, args[1]);
    if (!owned_name) return result;
    const char *name = owned_name.get();

    emacs_value selector = nargs > 2 && l.non_nil(args[2]) ? args[2] : l.sym("node");
    if (l.eq(selector, l.sym("string"))) {
        if (string_form_crashes(p->mpv, name)) {
            // nil, as for any read that fails
        } else if (char *text = g_mpv.mpv_get_property_string(p->mpv, name)) {
            result = trel_make_text(env, text, std::strlen(text));
            g_mpv.mpv_free(text);
        }
    } else if (l.eq(selector, l.sym("bool"))) {
        int flag = 0;
        if (g_mpv.mpv_get_property(p->mpv, name, MPV_FORMAT_FLAG, &flag) >= 0)
            result = l.boolean(flag != 0);
    } else if (l.eq(selector, l.sym("int"))) {
        std::int64_t i = 0;
        if (g_mpv.mpv_get_property(p->mpv, name, MPV_FORMAT_INT64, &i) >= 0) result = l.integer(i);
    } else if (l.eq(selector, l.sym("float"))) {
        double d = 0;
        if (g_mpv.mpv_get_property(p->mpv, name, MPV_FORMAT_DOUBLE, &d) >= 0) result = l.real(d);
    } else {
        mpv_node node;
        std::memset(&node, 0, sizeof node);
        if (g_mpv.mpv_get_property(p->mpv, name, MPV_FORMAT_NODE, &node) >= 0) {
            result = trel_mpv_node_to_lisp(env, &node);
            g_mpv.mpv_free_node_contents(&node);
        }
    }
    return result;
}
