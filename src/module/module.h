// Module surface: the entry point Emacs calls once, the table of 19 primitives it defines, and
// the render-canvas stub. The Lisp boundary (emacs_env helpers, string conversion) is src/lisp.
#pragma once

#include "../lisp/lisp.h"

struct trel_primitive_row {
    const char *name;
    std::int64_t min_arity;
    std::int64_t max_arity;
    trel_primitive fn;
    // What C-h f shows: what it does, its arguments, its answers and failure values, ending
    // with the "(fn ARGS)" line that names the arguments.
    const char *doc;
};

constexpr int trel_primitive_count = 19;
extern const trel_primitive_row trel_primitive_table[trel_primitive_count];

// Primitives beside the 19, defined after them: wake-ups instead of polling, holding the
// Primitives beside the 19, defined after them: wake-ups instead of polling, holding the
// background pipeline while nobody sees its picture, PPM ring files, giving up the rings when
// Emacs exits from a signal, and the picture drawn by libmpv into a GL widget of a pure GTK frame.
constexpr int trel_extra_primitive_count = 9;
extern const trel_primitive_row trel_extra_primitive_table[trel_extra_primitive_count];

emacs_value f_render_canvas(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;

// emacs-module.h declares the entry point; the licence symbol is ours to declare.
extern "C" int plugin_is_GPL_compatible;
