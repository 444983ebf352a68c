// Playback control: commands, properties, libmpv node values as Lisp data, event polling and
// frame readiness. Every primitive here runs on the Lisp thread and keeps no state between
// calls; libmpv is reached through g_mpv on the player's own core.
#pragma once

#include "../lisp/lisp.h"

#include <mpv/client.h>

#include <cstdint>
#include <cstring>

// The value of a field that libmpv declares with one of its enumerations, as the signed 32-bit
// number libmpv stored. libmpv is C: such a field may hold any int (a newer library's format or
// end-file reason, a corrupt event). In C++ a load through the enumeration type of a value
// outside the enumeration's range is undefined, so the bytes are copied instead.
template <typename E> std::int32_t trel_mpv_enum_value(const E &field) {
    static_assert(sizeof(E) == sizeof(std::int32_t), "libmpv's enumerations are 32-bit");
    std::int32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// The error pair (CODE . MESSAGE) for a libmpv error code.
emacs_value trel_mpv_error_pair(emacs_env *env, int code);

// A libmpv node tree as plain Lisp data; the tree is only read. Never fails: what it does not
// handle becomes nil.
emacs_value trel_mpv_node_to_lisp(emacs_env *env, const mpv_node *node);

emacs_value f_command(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_set_property(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_get_property(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_poll_events(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
emacs_value f_frame_ready_p(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
