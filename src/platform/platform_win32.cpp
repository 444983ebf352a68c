// Win32 implementation of the platform layer (64-bit Windows, built with mingw-w64 or MSVC).
#include "platform.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <io.h>
#include <new>

// ---------------------------------------------------------------------------------------------
// Shared libraries
// ---------------------------------------------------------------------------------------------

void *trel_lib_open_name(const char *name) {
    return reinterpret_cast<void *>(LoadLibraryA(name));
}

void *trel_lib_open_path(const char *path) {
    return reinterpret_cast<void *>(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *trel_lib_symbol(void *lib, const char *name) {
    if (!lib) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void trel_lib_close(void *lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

std::size_t trel_module_path(char *buf, std::size_t cap) {
    HMODULE self = nullptr;
    if (!buf || cap == 0) return 0;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&trel_module_path), &self) ||
        !self)
        return 0;
    return GetModuleFileNameA(self, buf, static_cast<DWORD>(cap));
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

namespace {
// The UTF-16 form of a UTF-8 text, or an empty result when it is not UTF-8.
struct wide_text {
    wchar_t *text = nullptr;
    explicit wide_text(const char *utf8) {
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (n <= 0) return;
        text = new (std::nothrow) wchar_t[static_cast<std::size_t>(n)];
        if (text && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text, n) != n) {
            delete[] text;
            text = nullptr;
        }
    }
    ~wide_text() { delete[] text; }
    wide_text(const wide_text &) = delete;
    wide_text &operator=(const wide_text &) = delete;
};
} // namespace

std::FILE *trel_file_open(const char *utf8_path, const char *mode) {
    wide_text path(utf8_path), wmode(mode);
    if (!path.text || !wmode.text) return std::fopen(utf8_path, mode);
    return _wfopen(path.text, wmode.text);
}

int trel_file_remove(const char *utf8_path) {
    wide_text path(utf8_path);
    if (!path.text) return std::remove(utf8_path);
    return _wremove(path.text);
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

struct trel_thread {
    HANDLE handle;
};

namespace {
struct thread_start {
    unsigned (*fn)(void *);
    void *arg;
};
} // namespace

// The start block belongs to the new thread, which frees it before running fn, so the handle
// record never has to outlive the thread.
static DWORD WINAPI thread_main(LPVOID p) {
    thread_start start = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    return start.fn(start.arg);
}

trel_thread *trel_thread_start(unsigned (*fn)(void *), void *arg) {
    auto *t = new (std::nothrow) trel_thread();
    auto *start = new (std::nothrow) thread_start{fn, arg};
    if (t && start) t->handle = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
    if (!t || !start || !t->handle) {
        delete start;
        delete t;
        return nullptr;
    }
    return t;
}

bool trel_thread_join(trel_thread *t, std::uint32_t timeout_ms) {
    if (!t) return true;
    return WaitForSingleObject(t->handle, timeout_ms) == WAIT_OBJECT_0;
}

void trel_thread_close(trel_thread *t) {
    if (!t) return;
    CloseHandle(t->handle);
    delete t;
}

// ---------------------------------------------------------------------------------------------
// Mutex and condition variable
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(trel_mutex::opaque), "mutex storage too small");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(trel_cond::opaque), "cond storage too small");

static CRITICAL_SECTION *native(trel_mutex *m) {
    return reinterpret_cast<CRITICAL_SECTION *>(m);
}
static CONDITION_VARIABLE *native(trel_cond *c) {
    return reinterpret_cast<CONDITION_VARIABLE *>(c);
}

void trel_mutex_init(trel_mutex *m) {
    InitializeCriticalSection(native(m));
}
void trel_mutex_destroy(trel_mutex *m) {
    DeleteCriticalSection(native(m));
}
void trel_mutex_lock(trel_mutex *m) {
    EnterCriticalSection(native(m));
}
void trel_mutex_unlock(trel_mutex *m) {
    LeaveCriticalSection(native(m));
}

void trel_cond_init(trel_cond *c) {
    InitializeConditionVariable(native(c));
}
void trel_cond_destroy(trel_cond *) {} // Win32 condition variables need no release
void trel_cond_wait(trel_cond *c, trel_mutex *m) {
    SleepConditionVariableCS(native(c), native(m), INFINITE);
}
bool trel_cond_wait_ms(trel_cond *c, trel_mutex *m, std::uint32_t timeout_ms) {
    return SleepConditionVariableCS(native(c), native(m), timeout_ms) != 0;
}
void trel_cond_signal(trel_cond *c) {
    WakeConditionVariable(native(c));
}

// ---------------------------------------------------------------------------------------------
// Static lock
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(SRWLOCK) == sizeof(trel_static_lock), "SRW lock size");

void trel_static_lock_acquire(trel_static_lock *l) {
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK *>(l));
}
void trel_static_lock_release(trel_static_lock *l) {
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK *>(l));
}

// ---------------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------------

std::int64_t trel_clock_ns() {
    LARGE_INTEGER count, freq;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&freq);
    if (freq.QuadPart <= 0) return 0;
    return static_cast<std::int64_t>(static_cast<double>(count.QuadPart) * 1e9 /
                                     static_cast<double>(freq.QuadPart));
}

// ---------------------------------------------------------------------------------------------
// Direct3D 11
// ---------------------------------------------------------------------------------------------

std::int32_t trel_d3d11_swap_chain_get_buffer(void *swap_chain, void **texture) {
    *texture = nullptr;
    return static_cast<IDXGISwapChain *>(swap_chain)
        ->GetBuffer(0, __uuidof(ID3D11Texture2D), texture);
}

std::int32_t trel_d3d11_swap_chain_present(void *swap_chain, unsigned sync_interval,
                                           unsigned flags) {
    return static_cast<IDXGISwapChain *>(swap_chain)->Present(sync_interval, flags);
}

void trel_d3d11_release(void *unknown) {
    if (unknown) static_cast<IUnknown *>(unknown)->Release();
}

// ---------------------------------------------------------------------------------------------
// Wake-up channel: a descriptor of the C runtime; Emacs's must be the module's (msvcrt), which
// the first poke tells
// ---------------------------------------------------------------------------------------------

int trel_channel_adopt(int fd) {
    return fd;
}

bool trel_channel_poke(int fd, char b) {
    return fd >= 0 && _write(fd, &b, 1) == 1;
}

void trel_channel_close(int fd) {
    if (fd >= 0) _close(fd);
}
