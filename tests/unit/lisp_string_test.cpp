// The string helpers against a stand-in environment that answers as Emacs does: a zero-filled
// emacs_env with only the functions the helpers may call, each of which records its calls.
// (The ERT suites cover the same helpers inside real Emacs; here the sizes, allocations and the
// choice between make_string and make_unibyte_string can be seen.)
#include "lisp/lisp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The Lisp values the stand-in knows: strings and one value of another type.
struct value {
    bool is_string;
    std::string bytes; // UTF-8, as Emacs hands out its strings
};

struct call {
    std::string fn, text;
    ptrdiff_t size; // copy_string_contents: the size variable on entry
    bool with_buffer;
};

struct stub {
    emacs_env env{};
    std::vector<call> calls;
    int exits_touched = 0; // non_local_exit_* calls: the helpers must make none
    bool error_pending = false;
    int fail_copy_call = 0;   // answer false on this copy_string_contents call (1-based)
    bool answer_size = false; // report size_answer for the measuring call instead of the truth
    ptrdiff_t size_answer = 0;
    value results[3]; // what make_string, make_unibyte_string and intern give back
    int copies = 0;

    stub();
    emacs_value returned(const char *fn) {
        static const char *fns[] = {"make_string", "make_unibyte_string", "intern"};
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(fn, fns[i]) == 0) return reinterpret_cast<emacs_value>(&results[i]);
        return nullptr;
    }
};

stub *current;

bool copy_string_contents(emacs_env *, emacs_value v, char *buffer, ptrdiff_t *size) {
    stub &s = *current;
    const auto *val = reinterpret_cast<const value *>(v);
    s.calls.push_back({"copy_string_contents", val->bytes, *size, buffer != nullptr});
    int n = ++s.copies;
    if (!val->is_string) { // Emacs signals wrong-type-argument and leaves it pending
        s.error_pending = true;
        return false;
    }
    if (n == s.fail_copy_call) return false;
    ptrdiff_t needed = ptrdiff_t(val->bytes.size()) + 1;
    if (!buffer) {
        *size = s.answer_size ? s.size_answer : needed;
        return true;
    }
    if (*size < needed) { // Emacs: args-out-of-range, with the size it needs
        *size = needed;
        s.error_pending = true;
        return false;
    }
    std::memcpy(buffer, val->bytes.c_str(), std::size_t(needed));
    *size = needed;
    return true;
}

emacs_value make_string(emacs_env *, const char *str, ptrdiff_t len) {
    current->calls.push_back({"make_string", std::string(str, std::size_t(len)), len, false});
    return current->returned("make_string");
}

emacs_value make_unibyte_string(emacs_env *, const char *str, ptrdiff_t len) {
    current->calls.push_back(
        {"make_unibyte_string", std::string(str, std::size_t(len)), len, false});
    return current->returned("make_unibyte_string");
}

emacs_value intern(emacs_env *, const char *name) {
    current->calls.push_back({"intern", name, 0, false});
    return current->returned("intern");
}

enum emacs_funcall_exit exit_check(emacs_env *) {
    ++current->exits_touched;
    return emacs_funcall_exit_return;
}
void exit_clear(emacs_env *) {
    ++current->exits_touched;
}

stub::stub() {
    current = this;
    env.size = sizeof env;
    env.copy_string_contents = copy_string_contents;
    env.make_string = make_string;
    env.make_unibyte_string = make_unibyte_string;
    env.intern = intern;
    env.non_local_exit_check = exit_check;
    env.non_local_exit_clear = exit_clear;
}

emacs_value lisp(value &v) {
    return reinterpret_cast<emacs_value>(&v);
}

} // namespace

TEST(LispString, CopiesWithTheTerminatingNulIntoExactlyTheReportedSize) {
    const std::string cases[] = {
        "", // one byte: the NUL, not a null result
        "plain",
        "Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac", // non-ASCII travels as its UTF-8 bytes
    };
    for (const std::string &text : cases) {
        stub s;
        value v{true, text};
        char *copy = trel_copy_lisp_string(&s.env, lisp(v));
        ASSERT_NE(copy, nullptr) << text;
        EXPECT_EQ(std::string(copy), text);
        EXPECT_EQ(copy[text.size()], '\0');
        // Measured first (null buffer, size variable 0), then copied into a block of exactly
        // the measured size, which the sanitizer build checks is all that was allocated.
        ASSERT_EQ(s.calls.size(), 2u) << text;
        EXPECT_FALSE(s.calls[0].with_buffer);
        EXPECT_EQ(s.calls[0].size, 0);
        EXPECT_TRUE(s.calls[1].with_buffer);
        EXPECT_EQ(s.calls[1].size, ptrdiff_t(text.size()) + 1) << text;
        EXPECT_EQ(s.exits_touched, 0);
        std::free(copy);
    }
}

TEST(LispString, NonStringGivesNullAndLeavesTheErrorPending) {
    stub s;
    value number{false, ""};
    EXPECT_EQ(trel_copy_lisp_string(&s.env, lisp(number)), nullptr);
    EXPECT_EQ(s.calls.size(), 1u); // nothing allocated, no second attempt
    EXPECT_TRUE(s.error_pending);
    EXPECT_EQ(s.exits_touched, 0); // neither inspected nor cleared: Emacs raises it on return
}

TEST(LispString, FailedCopiesGiveNull) {
    struct row {
        const char *what;
        int fail_copy_call;
        bool answer_size;
        ptrdiff_t size_answer;
        std::size_t calls;
    } rows[] = {
        // The buffer is freed; the sanitizer build's leak check sees it if not.
        {"second copy fails", 2, false, 0, 2},
        {"size reported as 0", 0, true, 0, 1},
        {"size reported negative", 0, true, -5, 1},
    };
    for (const row &r : rows) {
        stub s;
        s.fail_copy_call = r.fail_copy_call;
        s.answer_size = r.answer_size;
        s.size_answer = r.size_answer;
        value v{true, "text"};
        EXPECT_EQ(trel_copy_lisp_string(&s.env, lisp(v)), nullptr) << r.what;
        EXPECT_EQ(s.calls.size(), r.calls) << r.what;
    }
}

TEST(LispString, MakeStrGivesNilForNullAndReadsUpToTheNul) {
    stub s;
    EXPECT_EQ(trel_make_str(&s.env, nullptr), s.returned("intern"));
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].text, "nil");

    s.calls.clear();
    const char text[] = "Caf\xc3\xa9\0hidden";
    EXPECT_EQ(trel_make_str(&s.env, text), s.returned("make_string"));
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].fn, "make_string");
    EXPECT_EQ(s.calls[0].text, "Caf\xc3\xa9");
    EXPECT_EQ(s.calls[0].size, 5);
}

TEST(LispString, CopyThenMakeStrRoundTripsNonAscii) {
    stub s;
    value v{true, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac"};
    char *copy = trel_copy_lisp_string(&s.env, lisp(v));
    ASSERT_NE(copy, nullptr);
    s.calls.clear();
    trel_make_str(&s.env, copy);
    std::free(copy);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].fn, "make_string");
    EXPECT_EQ(s.calls[0].text, v.bytes);
}

TEST(LispString, MakeTextKeepsBytesThatAreNotUtf8AsUnibyte) {
    struct row {
        std::string bytes;
        const char *fn;
    } rows[] = {
        {"", "make_string"},
        {"Caf\xc3\xa9", "make_string"},
        {std::string("a\0b", 3), "make_string"}, // length, not the NUL, bounds the text
        {"Caf\xe9", "make_unibyte_string"},      // Latin-1
        {"\xff\xfe", "make_unibyte_string"},
        {"cut \xe2\x82", "make_unibyte_string"},
    };
    for (const row &r : rows) {
        stub s;
        EXPECT_EQ(trel_make_text(&s.env, r.bytes.data(), r.bytes.size()), s.returned(r.fn));
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0].fn, r.fn) << r.bytes;
        EXPECT_EQ(s.calls[0].text, r.bytes);
        EXPECT_EQ(s.calls[0].size, ptrdiff_t(r.bytes.size()));
    }
}

TEST(LispString, StringHoldingANulCannotBeCopied) {
    // Every C reader would stop at the NUL: the copy must not pass on a shorter text.
    const std::string cases[] = {std::string("yes\0no", 6), std::string("\0", 1),
                                 std::string("trailing\0", 9)};
    for (const std::string &text : cases) {
        stub s;
        value v{true, text};
        EXPECT_EQ(trel_copy_lisp_string(&s.env, lisp(v)), nullptr) << text.size();
        EXPECT_EQ(s.calls.size(), 2u); // measured and copied, then refused; the buffer is freed
        EXPECT_FALSE(s.error_pending);
        EXPECT_EQ(s.exits_touched, 0);
    }
}
