// The one boundary with Lisp: the two string helpers every subsystem uses, and a thin layer over
// emacs_env so that primitives read as what they do rather than as environment plumbing. It
// depends on nothing else in src/.
//
// Rules that hold for everything here:
// - Only the thread on which Emacs runs the current primitive may call these, with the
//   environment of that call; no emacs_value is kept past the call.
// - Nothing here tests, clears or raises a pending non-local exit: a type error that Emacs
//   records stays pending, the call answers its null or zero value, and Emacs raises the error
//   when the primitive returns.
#pragma once

#include <emacs-module.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

// The native function type of every primitive.
using trel_primitive = emacs_value (*)(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;

// A Lisp string as a new NUL-terminated UTF-8 heap copy that the caller frees with free(), or
// null when the value is not a string, the string holds a NUL byte, or memory ran out. The empty
// string gives "" (one byte).
char *trel_copy_lisp_string(emacs_env *env, emacs_value value);

// A heap string the module owns, given back with free() on every way out.
struct trel_free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};
using trel_owned_str = std::unique_ptr<char, trel_free_deleter>;

// trel_copy_lisp_string's copy, owned: empty where the copy is null.
inline trel_owned_str trel_own_lisp_string(emacs_env *env, emacs_value value) {
    return trel_owned_str(trel_copy_lisp_string(env, value));
}

// A NUL-terminated text as a Lisp string; nil for null. The text is read, not taken over.
emacs_value trel_make_str(emacs_env *env, const char *text);

// Bytes from libmpv as a Lisp string: a multibyte string when they are valid UTF-8, otherwise a
// unibyte string of the same bytes. Emacs refuses invalid UTF-8 in make_string, and a Latin-1
// title must not make a whole track list unreadable.
emacs_value trel_make_text(emacs_env *env, const char *bytes, std::size_t len);

// Whether len bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool trel_utf8_valid(const char *bytes, std::size_t len);

// Intent-level access to the environment of one primitive call.
struct trel_lisp {
    emacs_env *env;

    emacs_value sym(const char *name) const { return env->intern(env, name); }
    emacs_value nil() const { return sym("nil"); }
    emacs_value t() const { return sym("t"); }
    emacs_value boolean(bool b) const { return b ? t() : nil(); }
    bool non_nil(emacs_value v) const { return env->is_not_nil(env, v); }
    bool eq(emacs_value a, emacs_value b) const { return env->eq(env, a, b); }

    emacs_value integer(std::int64_t i) const { return env->make_integer(env, i); }
    std::int64_t to_integer(emacs_value v) const { return env->extract_integer(env, v); }
    // Whether v is an integer in the signed 64-bit range. A bignum makes extract_integer signal
    // and answer 0, and 0 is a value nobody asked for.
    bool fits_int64(emacs_value v) const {
        if (!eq(env->type_of(env, v), sym("integer"))) return false;
        return non_nil(call("<=", {integer(INT64_MIN), v, integer(INT64_MAX)}));
    }
    // Reads v into *out when it is an integer in the signed 64-bit range. Otherwise answers
    // false, with *out 0 and Emacs's own error (wrong-type-argument, overflow-error) pending
    // from the attempt to read it.
    bool read_int64(emacs_value v, std::int64_t *out) const {
        bool fits = fits_int64(v);
        *out = to_integer(v);
        if (fits) return true;
        *out = 0;
        return false;
    }
    emacs_value real(double d) const { return env->make_float(env, d); }
    double to_real(emacs_value v) const { return env->extract_float(env, v); }
    emacs_value bytes(const void *data, std::size_t len) const {
        return env->make_unibyte_string(env, static_cast<const char *>(data),
                                        static_cast<ptrdiff_t>(len));
    }

    // funcall of the function named fn, interned on each call.
    emacs_value call(const char *fn, std::initializer_list<emacs_value> args) const {
        return env->funcall(env, sym(fn), static_cast<ptrdiff_t>(args.size()),
                            const_cast<emacs_value *>(args.begin()));
    }
    emacs_value call(emacs_value fn, std::initializer_list<emacs_value> args) const {
        return env->funcall(env, fn, static_cast<ptrdiff_t>(args.size()),
                            const_cast<emacs_value *>(args.begin()));
    }
    emacs_value cons(emacs_value car, emacs_value cdr) const { return call("cons", {car, cdr}); }
};

// Argument i of a primitive call, or nil when the caller passed fewer.
inline emacs_value trel_arg(const trel_lisp &l, ptrdiff_t nargs, emacs_value *args, ptrdiff_t i) {
    return i < nargs ? args[i] : l.nil();
}
