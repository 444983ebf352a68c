// libmpv node trees as Lisp data: scalars as strings, t or nil, integers and floats; arrays as
// lists; maps as association lists keyed by strings; byte arrays as unibyte strings.
#include "control.h"

#include <cstdint>
#include <cstring>

emacs_value trel_mpv_node_to_lisp(emacs_env *env, const mpv_node *node) {
    trel_lisp l{env};
    if (!node) return l.nil();
    std::int32_t format = trel_mpv_enum_value(node->format);
    if (static_cast<std::uint32_t>(format) > MPV_FORMAT_BYTE_ARRAY) return l.nil();
    switch (format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        return trel_make_str(env, node->u.string);
    case MPV_FORMAT_FLAG:
        return l.boolean(node->u.flag != 0);
    case MPV_FORMAT_INT64:
        return l.integer(node->u.int64);
    case MPV_FORMAT_DOUBLE:
        return l.real(node->u.double_);
    case MPV_FORMAT_NODE_ARRAY:
    case MPV_FORMAT_NODE_MAP: {
        const mpv_node_list *list = node->u.list;
        emacs_value result = l.nil();
        bool map = format == MPV_FORMAT_NODE_MAP;
        // A map without its keys array cannot say what its values are.
        if (!list || list->num <= 0 || !list->values || (map && !list->keys)) return result;
        // Built from the end, so that the elements keep libmpv's order.
        for (int i = list->num - 1; i >= 0; --i) {
            emacs_value value = trel_mpv_node_to_lisp(env, &list->values[i]);
            if (map) value = l.cons(trel_make_str(env, list->keys[i]), value);
            result = l.cons(value, result);
        }
        return result;
    }
    case MPV_FORMAT_BYTE_ARRAY: {
        const mpv_byte_array *ba = node->u.ba;
        if (!ba || !ba->data) return l.nil();
        return l.bytes(ba->data, ba->size);
    }
    default:
        return l.nil(); // NONE, and NODE, which only wraps another node
    }
}
