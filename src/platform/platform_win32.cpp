// Win32 implementation of the platform layer (64-bit Windows, built with mingw-w64 or MSVC).
#include "platform.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <io.h>
#include <cerrno>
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

void *trel_process_symbol(const char *, const char *) {
    return nullptr;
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

struct trel_out_file {
    HANDLE handle;
};

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW on the UTF-16 form of a UTF-8 name, or CreateFileA on a name that is not UTF-8.
HANDLE create_file(const char *utf8_path, DWORD access, DWORD disposition, DWORD flags) {
    wide_text path(utf8_path);
    if (!path.text)
        return CreateFileA(utf8_path, access, share_all, nullptr, disposition, flags, nullptr);
    return CreateFileW(path.text, access, share_all, nullptr, disposition, flags, nullptr);
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

} // namespace

// Deletion is shared, so that a ring name can be deleted while a worker still writes it. With
// FILE_FLAG_OPEN_REPARSE_POINT a symbolic link or junction at the name is opened itself, and its
// attributes then refuse it. Opening a named pipe never waits (a busy one fails), and the type
// check refuses pipes, consoles and other devices.
trel_out_file *trel_out_file_open(const char *utf8_path, bool refuse_links, bool *created) {
    bool made = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!refuse_links) {
        h = create_file(utf8_path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    } else {
        const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
        for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 3; ++attempt) {
            h = create_file(utf8_path, GENERIC_WRITE, CREATE_NEW, flags);
            if (h != INVALID_HANDLE_VALUE) {
                made = true;
                break;
            }
            DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
            h = create_file(utf8_path, GENERIC_WRITE, OPEN_EXISTING, flags);
            if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) break;
        }
    }
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (regular && refuse_links)
        regular =
            !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && info.nNumberOfLinks <= 1;
    auto *file = regular ? new (std::nothrow) trel_out_file{h} : nullptr;
    if (!file) {
        CloseHandle(h);
        return nullptr;
    }
    if (created) *created = made;
    return file;
}

bool trel_out_file_replace(trel_out_file *file, const void *data, std::uint64_t len) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(file->handle, start, nullptr, FILE_BEGIN)) return false;
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint64_t done = 0;
    while (done < len) {
        std::uint64_t left = len - done;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file->handle, bytes + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return SetEndOfFile(file->handle) != 0;
}

bool trel_out_file_named_by(trel_out_file *file, const char *utf8_path) {
    HANDLE named = create_file(utf8_path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (named == INVALID_HANDLE_VALUE) return false;
    bool same = same_file(file->handle, named);
    CloseHandle(named);
    return same;
}

bool trel_out_file_close(trel_out_file *file) {
    if (!file) return true;
    bool ok = CloseHandle(file->handle) != 0;
    delete file;
    return ok;
}

int trel_file_remove(const char *utf8_path) {
    // DeleteFile never deletes a directory, and deletes a link itself.
    wide_text path(utf8_path);
    BOOL ok = path.text ? DeleteFileW(path.text) : DeleteFileA(utf8_path);
    return ok ? 0 : -1;
}

int trel_dir_remove(const char *utf8_path) {
    // RemoveDirectory removes an empty directory, or a link to one as the link itself.
    wide_text path(utf8_path);
    BOOL ok = path.text ? RemoveDirectoryW(path.text) : RemoveDirectoryA(utf8_path);
    return ok ? 0 : -1;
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

std::uintptr_t trel_thread_self_id() {
    return GetCurrentThreadId();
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
bool trel_static_lock_try_acquire(trel_static_lock *l) {
    return TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK *>(l)) != 0;
}

bool trel_in_fatal_signal_handler() {
    return false;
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
    if (fd < 0) return -1;
    // A descriptor of another C runtime means nothing in this one's table, or names some other
    // file there: only a pipe is taken.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE) return -1;
    // As on POSIX, a write to a full pipe must not wait for Emacs to read it.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return -1;
    return fd;
}

bool trel_channel_poke(int fd, char b) {
    if (fd < 0) return false;
    // A non-waiting pipe that is full takes nothing: the wake-up is already on its way.
    int n = _write(fd, &b, 1);
    return n == 1 || n == 0 || (n < 0 && errno == EAGAIN);
}

void trel_channel_close(int fd) {
    if (fd >= 0) _close(fd);
}

// No display server of Windows maps a client's memory.
bool trel_shared_memory_make(std::uint64_t, trel_shared_memory *memory) {
    *memory = trel_shared_memory{-1, nullptr, 0};
    return false;
}

void trel_shared_memory_free(trel_shared_memory *memory) {
    *memory = trel_shared_memory{-1, nullptr, 0};
}

bool trel_fd_wait_readable(int, std::uint32_t) {
    return false;
}

// libmpv's Windows video outputs leave the host's error handling alone.
void trel_display_errors_adopt() {}
void trel_display_errors_restore() {}
