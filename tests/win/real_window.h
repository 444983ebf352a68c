// A window of the stand-in's own for libmpv to draw into, as an Emacs frame is on Windows: like
// Emacs's, it belongs to a thread that does nothing but handle its messages (Emacs's w32fns.c
// runs its windows on such a thread), so that libmpv's window, a child of it made on libmpv's
// thread, can always reach it while Lisp waits in a primitive.
#pragma once

#include <cstdint>
#include <string>

struct test_window;

// A window without a frame whose client area is width x height at x, y on the screen, painted
// in window_background, with its thread; null on failure.
test_window *window_open(int x, int y, int width, int height);

// The window's handle as the decimal number libmpv's "wid" option takes.
std::string window_id(const test_window *w);

// The client size of libmpv's own window (of its class "mpv") inside w; 0 x 0 when there is
// none.
struct window_size {
    int width = 0, height = 0;
};
window_size window_mpv_child(const test_window *w);

// Destroys the window, ends its thread and frees w.
void window_close(test_window *w);

// The background colour, 0xRRGGBB.
constexpr std::uint32_t window_background = 0x203040;

// Whether this Wine shows what OpenGL draws into a child window: a window at x, y with a child
// that OpenGL fills with red, until a line "close" comes on standard input; "ready X Y W H" on
// standard output once it is drawn. The display test compares the screen with it. 0 on success.
int gl_probe(int x, int y, int width, int height);

// The next line of standard input without its end, "" when none has come yet; read on a thread
// of its own, so that nobody waits for it. "eof" once the input has ended.
std::string input_line();
