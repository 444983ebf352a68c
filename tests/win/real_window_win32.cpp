/*
 * Gives tests a borderless host window owned by a thread that does nothing but pump its messages,
 * an OpenGL probe window, and a non-blocking reader of standard input. window_open starts the
 * thread and waits on the manual-reset event until the thread has made the window or failed, so
 * hwnd is settled before anyone reads it. window_close posts WM_CLOSE so the owning thread
 * destroys the window, and WM_DESTROY's quit message ends that thread's loop before it is joined.
 * input_line starts a reader thread on its first call, which queues lines under a lock, and
 * gl_probe polls it between frames.
 */
#include "real_window.h"

#include "platform/platform.h"

#include <windows.h>
#include <GL/gl.h>

#include <cstdio>
#include <deque>

// x, y, width and height are read by the window thread to place the window.
struct test_window {
    int x, y, width, height;
    HANDLE made; // set once the thread has made the window (or failed to)
    HWND hwnd;   // written by the window's thread before made is set
    trel_thread *thread;
};

namespace {

const wchar_t class_name[] = L"trel-real-host";

// Everything but WM_DESTROY goes to the default handling, which answers WM_CLOSE by destroying the
// window.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

unsigned window_thread(void *arg) {
    auto *w = static_cast<test_window *>(arg);
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // 0x203040 splits into red 0x20, green 0x30 and blue 0x40.
    wc.hbrBackground =
        CreateSolidBrush(RGB((window_background >> 16) & 0xFF, (window_background >> 8) & 0xFF,
                             window_background & 0xFF));
    wc.lpszClassName = class_name;
    RegisterClassW(&wc);
    w->hwnd =
        CreateWindowExW(0, class_name, L"trel real host", WS_POPUP | WS_CLIPCHILDREN, w->x, w->y,
                        w->width, w->height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w->hwnd) {
        ShowWindow(w->hwnd, SW_SHOWNORMAL);
        UpdateWindow(w->hwnd);
    }
    // Signalled on failure too, so window_open never waits forever; hwnd is written first so the
    // waiter sees its final value.
    SetEvent(w->made);
    if (!w->hwnd) return 1;
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

} // namespace

test_window *window_open(int x, int y, int width, int height) {
    auto *w = new test_window{
        x, y, width, height, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, nullptr};
    // Without the event no thread starts, hwnd stays null and the failure path below cleans up.
    w->thread = w->made ? trel_thread_start(window_thread, w) : nullptr;
    if (w->thread) WaitForSingleObject(w->made, INFINITE);
    if (!w->hwnd) {
        if (w->thread) {
            trel_thread_join(w->thread, 10000);
            trel_thread_close(w->thread);
        }
        if (w->made) CloseHandle(w->made);
        delete w;
        return nullptr;
    }
    return w;
}

std::string window_id(const test_window *w) {
    char digits[32];
    // The handle is printed as an unsigned integer, e.g. 0x1A2B gives "6699".
    std::snprintf(digits, sizeof digits, "%llu",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w->hwnd)));
    return digits;
}

window_size window_mpv_child(const test_window *w) {
    window_size size;
    // Only direct children are searched, and the first of class "mpv" is taken.
    HWND child = FindWindowExW(w->hwnd, nullptr, L"mpv", nullptr);
    RECT r;
    if (child && GetClientRect(child, &r)) {
        size.width = r.right - r.left;
        size.height = r.bottom - r.top;
    }
    return size;
}

void window_close(test_window *w) {
    // Only the window's own thread may destroy it.
    PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
    trel_thread_join(w->thread, 10000);
    trel_thread_close(w->thread);
    CloseHandle(w->made);
    delete w;
}

namespace {

trel_static_lock input_lock;
std::deque<std::string> *input_lines = nullptr;

unsigned read_input(void *) {
    char line[256];
    for (;;) {
        // A line longer than 255 characters arrives as several pieces, each queued as its own
        // entry.
        bool got = std::fgets(line, sizeof line, stdin) != nullptr;
        std::string text = got ? std::string(line) : std::string("eof");
        // "close\r\n" becomes "close".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        trel_static_lock_acquire(&input_lock);
        input_lines->push_back(text);
        trel_static_lock_release(&input_lock);
        // "eof" is queued exactly once, then the thread ends.
        if (!got) return 0;
    }
}

} // namespace

std::string input_line() {
    static trel_thread *reader = nullptr;
    // The queue exists before the reader thread starts, so the thread never pushes into a null
    // pointer.
    if (!reader) {
        input_lines = new std::deque<std::string>;
        reader = trel_thread_start(read_input, nullptr);
    }
    std::string line;
    trel_static_lock_acquire(&input_lock);
    // An empty queue yields "", the same as a blank input line.
    if (!input_lines->empty()) {
        line = input_lines->front();
        input_lines->pop_front();
    }
    trel_static_lock_release(&input_lock);
    return line;
}

int gl_probe(int x, int y, int width, int height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground =
        CreateSolidBrush(RGB((window_background >> 16) & 0xFF, (window_background >> 8) & 0xFF,
                             window_background & 0xFF));
    wc.lpszClassName = L"trel-gl-probe";
    RegisterClassW(&wc);
    HWND top = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_POPUP | WS_CLIPCHILDREN, x, y,
                               width, height, nullptr, nullptr, wc.hInstance, nullptr);
    if (!top) return 1;
    ShowWindow(top, SW_SHOWNORMAL);
    HWND child =
        CreateWindowExW(WS_EX_NOPARENTNOTIFY, wc.lpszClassName, L"child", WS_CHILD | WS_VISIBLE, 0,
                        0, width, height, top, nullptr, wc.hInstance, nullptr);
    HDC dc = child ? GetDC(child) : nullptr;
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    HGLRC rc = nullptr;
    // ChoosePixelFormat picks the closest format to a double-buffered 24-bit RGBA one.
    if (dc && SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd)) rc = wglCreateContext(dc);
    if (!rc || !wglMakeCurrent(dc, rc)) return 1;
    bool said = false;
    for (;;) {
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        SwapBuffers(dc);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        // "ready" is printed only after the first red frame is swapped, so the caller compares the
        // screen after drawing.
        if (!said) {
            std::printf("ready %d %d %d %d\n", x, y, width, height);
            std::fflush(stdout);
            said = true;
        }
        std::string line = input_line();
        // Ending on "eof" keeps the probe from running on once standard input has closed.
        if (line == "close" || line == "eof") break;
        Sleep(20);
    }
    // The context is released before it is deleted, and destroying top also destroys its child.
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(rc);
    ReleaseDC(child, dc);
    DestroyWindow(top);
    return 0;
}
