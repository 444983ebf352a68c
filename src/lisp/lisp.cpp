/*
 * Converts text across the Lisp boundary. A Lisp string becomes a malloc'd, NUL-terminated copy,
 * refused when it holds a NUL byte. Bytes from libmpv become a Lisp string whose kind depends on
 * whether trel_utf8_valid accepts them.
 */
#include "lisp.h"

#include <cstdlib>
#include <cstring>

char *trel_copy_lisp_string(emacs_env *env, emacs_value value) {
    ptrdiff_t size = 0;
    // With a null buffer Emacs only reports the size, which counts the terminating NUL, so ""
    // gives 1.
    if (!env->copy_string_contents(env, value, nullptr, &size)) return nullptr;
    if (size <= 0) return nullptr;
    // Held by trel_owned_str so that every early return below frees it.
    trel_owned_str copy(static_cast<char *>(std::malloc(static_cast<std::size_t>(size))));
    if (!copy) return nullptr;
    // A NUL inside the text would cut it short for every C reader (libmpv, the file system):
    // such a string is one that cannot be copied.
    if (!env->copy_string_contents(env, value, copy.get(), &size) ||
        std::memchr(copy.get(), '\0', static_cast<std::size_t>(size) - 1))
        return nullptr;
    // The caller now owns the block and frees it with free().
    return copy.release();
}

emacs_value trel_make_str(emacs_env *env, const char *text) {
    if (!text) return env->intern(env, "nil");
    return trel_make_text(env, text, std::strlen(text));
}

emacs_value trel_make_text(emacs_env *env, const char *bytes, std::size_t len) {
    // Valid UTF-8 becomes a multibyte string; any other bytes become a unibyte string.
    if (trel_utf8_valid(bytes, len))
        return env->make_string(env, bytes, static_cast<ptrdiff_t>(len));
    return env->make_unibyte_string(env, bytes, static_cast<ptrdiff_t>(len));
}

// Each lead byte fixes how many continuation bytes follow and narrows the range of the first one.
// Stray continuation bytes, C0, C1 and F5 to FF fall through to the refusal. For example, E0 80 80
// fails because 80 is below A0.
bool trel_utf8_valid(const char *bytes, std::size_t len) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    std::size_t i = 0;
    while (i < len) {
        unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned lo = 0x80, hi = 0xBF; // allowed range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // Fewer than n bytes after the lead means a truncated sequence: with len 2 and lead E2 at
        // 0, 2 - 0 <= 2 refuses.
        if (len - i <= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // The later continuation bytes need only the 10xxxxxx pattern.
        for (std::size_t k = 2; k <= n; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}
