#include "lisp/lisp.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct row {
        std::string bytes;
        bool valid;
    } rows[] = {
        {"", true},
        {"plain ascii", true},
        {"Caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},         // U+20AC
        {"\xf0\x9f\x8e\xac", true},     // U+1F3AC
        {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
        {std::string("a\0b", 3), true}, // NUL is a character like any other
        {"Caf\xe9", false},             // Latin-1
        {"\xc3", false},                // cut short
        {"\xe2\x82", false},            // cut short
        {"\xc0\xaf", false},            // overlong '/'
        {"\xe0\x80\xaf", false},        // overlong
        {"\xf0\x80\x80\xaf", false},    // overlong
        {"\xed\xa0\x80", false},        // surrogate U+D800
        {"\xf4\x90\x80\x80", false},    // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},     // lone continuation
        {"\xc3\x28", false}, // bad continuation
        {"\xff", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(trel_utf8_valid(r.bytes.data(), r.bytes.size()), r.valid) << r.bytes;
}
