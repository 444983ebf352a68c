// POSIX implementation of the platform layer (Linux, macOS).
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Shared libraries
// ---------------------------------------------------------------------------------------------

// RTLD_LOCAL keeps libmpv's symbols out of the global namespace, where they could collide with
// another copy that the host process carries.
void *trel_lib_open_name(const char *name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// dlopen takes a name with a slash as a path and resolves the library's own dependencies through
// its run path, the nearest POSIX match for the altered search path of Win32.
void *trel_lib_open_path(const char *path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *trel_lib_symbol(void *lib, const char *name) {
    return lib ? dlsym(lib, name) : nullptr;
}

void trel_lib_close(void *lib) {
    if (lib) dlclose(lib);
}

void *trel_process_symbol(const char *library, const char *name) {
    if (!library) return dlsym(RTLD_DEFAULT, name);
    // RTLD_NOLOAD answers only a library already in the process, and takes a reference that the
    // close gives back; the loader that brought it in keeps its own.
    void *lib = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    void *symbol = dlsym(lib, name);
    dlclose(lib);
    return symbol;
}

std::size_t trel_module_path(char *buf, std::size_t cap) {
    Dl_info info;
    if (!buf || cap == 0) return 0;
    if (!dladdr(reinterpret_cast<void *>(&trel_module_path), &info) || !info.dli_fname) return 0;
    std::size_t n = std::strlen(info.dli_fname);
    if (n >= cap) { // the truncation rule of GetModuleFileNameA: count == cap
        std::memcpy(buf, info.dli_fname, cap - 1);
        buf[cap - 1] = '\0';
        return cap;
    }
    std::memcpy(buf, info.dli_fname, n + 1);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

struct trel_out_file {
    int fd;
};

// O_NONBLOCK makes the open of a FIFO without a reader fail at once instead of waiting for one;
// on a regular file it changes nothing. O_NOCTTY keeps a terminal at the name from becoming the
// process's controlling terminal before the type check refuses it.
static constexpr int open_flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

trel_out_file *trel_out_file_open(const char *utf8_path, bool refuse_links, bool *created) {
    bool made = false;
    int fd = -1;
    if (!refuse_links) {
        fd = open(utf8_path, open_flags | O_CREAT, 0666);
    } else {
        // O_EXCL never follows a link at the name, and tells a file made now from one that was
        // there; O_NOFOLLOW refuses a link when the name exists. A name deleted between the two
        // attempts is tried again.
        for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
            fd = open(utf8_path, open_flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                made = true;
                break;
            }
            if (errno != EEXIST) break;
            fd = open(utf8_path, open_flags | O_NOFOLLOW);
            if (fd < 0 && errno != ENOENT) break;
        }
    }
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (refuse_links && st.st_nlink > 1)) {
        close(fd);
        return nullptr;
    }
    auto *file = new (std::nothrow) trel_out_file{fd};
    if (!file) {
        close(fd);
        return nullptr;
    }
    if (created) *created = made;
    return file;
}

bool trel_out_file_replace(trel_out_file *file, const void *data, std::uint64_t len) {
    struct stat st;
    if (fstat(file->fd, &st) != 0) return false;
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint64_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(file->fd, bytes + done, static_cast<std::size_t>(len - done),
                           static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::uint64_t>(st.st_size) == len ||
           ftruncate(file->fd, static_cast<off_t>(len)) == 0;
}

bool trel_out_file_named_by(trel_out_file *file, const char *utf8_path) {
    struct stat open_st, name_st;
    return fstat(file->fd, &open_st) == 0 && lstat(utf8_path, &name_st) == 0 &&
           open_st.st_dev == name_st.st_dev && open_st.st_ino == name_st.st_ino;
}

bool trel_out_file_close(trel_out_file *file) {
    if (!file) return true;
    bool ok = close(file->fd) == 0;
    delete file;
    return ok;
}

int trel_file_remove(const char *utf8_path) {
    return unlink(utf8_path); // never a directory, unlike remove()
}

int trel_dir_remove(const char *utf8_path) {
    return rmdir(utf8_path); // a link fails with ENOTDIR: it is not followed
}

// ---------------------------------------------------------------------------------------------
// Mutex and condition variable
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(trel_mutex::opaque), "mutex storage too small");
static_assert(sizeof(pthread_cond_t) <= sizeof(trel_cond::opaque), "cond storage too small");

static pthread_mutex_t *native(trel_mutex *m) {
    return reinterpret_cast<pthread_mutex_t *>(m);
}
static pthread_cond_t *native(trel_cond *c) {
    return reinterpret_cast<pthread_cond_t *>(c);
}

void trel_mutex_init(trel_mutex *m) {
    pthread_mutex_init(native(m), nullptr);
}
void trel_mutex_destroy(trel_mutex *m) {
    pthread_mutex_destroy(native(m));
}
void trel_mutex_lock(trel_mutex *m) {
    pthread_mutex_lock(native(m));
}
void trel_mutex_unlock(trel_mutex *m) {
    pthread_mutex_unlock(native(m));
}

#ifndef __APPLE__
static constexpr clockid_t cond_clock = CLOCK_MONOTONIC;
#endif

void trel_cond_init(trel_cond *c) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
#ifndef __APPLE__ // macOS has no clock choice; its relative wait below needs none
    pthread_condattr_setclock(&attr, cond_clock);
#endif
    pthread_cond_init(native(c), &attr);
    pthread_condattr_destroy(&attr);
}
void trel_cond_destroy(trel_cond *c) {
    pthread_cond_destroy(native(c));
}
void trel_cond_wait(trel_cond *c, trel_mutex *m) {
    pthread_cond_wait(native(c), native(m));
}
void trel_cond_signal(trel_cond *c) {
    pthread_cond_signal(native(c));
}

bool trel_cond_wait_ms(trel_cond *c, trel_mutex *m, std::uint32_t timeout_ms) {
    struct timespec ts;
#ifdef __APPLE__
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
    return pthread_cond_timedwait_relative_np(native(c), native(m), &ts) != ETIMEDOUT;
#else
    clock_gettime(cond_clock, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(native(c), native(m), &ts) != ETIMEDOUT;
#endif
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

// POSIX has no portable join with a time-out, so the thread reports its end under a mutex, and
// the record is shared by the thread and its handle: whichever lets go last frees it. A thread
// whose handle was closed while it ran detaches and cleans up after itself.
struct trel_thread {
    pthread_t id;
    unsigned (*fn)(void *);
    void *arg;
    trel_mutex mu;
    trel_cond ended_cv;
    bool ended;
    bool joined;
    std::atomic<int> holders; // the thread and the handle
};

static void thread_release(trel_thread *t) {
    if (t->holders.fetch_sub(1) == 1) {
        trel_cond_destroy(&t->ended_cv);
        trel_mutex_destroy(&t->mu);
        delete t;
    }
}

static void *thread_main(void *p) {
    auto *t = static_cast<trel_thread *>(p);
    t->fn(t->arg);
    trel_mutex_lock(&t->mu);
    t->ended = true;
    trel_cond_signal(&t->ended_cv);
    trel_mutex_unlock(&t->mu);
    thread_release(t);
    return nullptr;
}

trel_thread *trel_thread_start(unsigned (*fn)(void *), void *arg) {
    auto *t = new (std::nothrow) trel_thread();
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    trel_mutex_init(&t->mu);
    trel_cond_init(&t->ended_cv);
    t->holders.store(2);
    if (pthread_create(&t->id, nullptr, thread_main, t) != 0) {
        t->holders.store(1);
        thread_release(t);
        return nullptr;
    }
    return t;
}

bool trel_thread_join(trel_thread *t, std::uint32_t timeout_ms) {
    if (!t) return true;
    std::int64_t deadline = trel_clock_ns() + std::int64_t(timeout_ms) * 1000000;
    trel_mutex_lock(&t->mu);
    while (!t->ended) {
        std::int64_t left = deadline - trel_clock_ns();
        if (left <= 0) break;
        trel_cond_wait_ms(&t->ended_cv, &t->mu, std::uint32_t((left + 999999) / 1000000));
    }
    bool ended = t->ended;
    bool reap = ended && !t->joined;
    if (reap) t->joined = true;
    trel_mutex_unlock(&t->mu);
    // The thread has signalled and is at most a few instructions from its return: reaping it
    // here keeps the system's thread record from leaking.
    if (reap) pthread_join(t->id, nullptr);
    return ended;
}

std::uintptr_t trel_thread_self_id() {
    // pthread_t is an opaque type; the address of a thread's own variable is a number, and no
    // two threads alive share it.
    static thread_local char marker;
    return reinterpret_cast<std::uintptr_t>(&marker);
}

void trel_thread_close(trel_thread *t) {
    if (!t) return;
    trel_mutex_lock(&t->mu);
    bool detach = !t->joined;
    t->joined = true;
    trel_mutex_unlock(&t->mu);
    if (detach) pthread_detach(t->id);
    thread_release(t);
}

// ---------------------------------------------------------------------------------------------
// Static lock
// ---------------------------------------------------------------------------------------------

// A zero-initialised pthread mutex is valid on glibc only, so the lock is a yielding spin lock on
// one atomic word. It guards a 64-entry table scan and is never held across a call out.
static std::atomic<std::uintptr_t> *word(trel_static_lock *l) {
    static_assert(sizeof(std::atomic<std::uintptr_t>) == sizeof(void *), "lock word size");
    return reinterpret_cast<std::atomic<std::uintptr_t> *>(&l->opaque);
}

void trel_static_lock_acquire(trel_static_lock *l) {
    std::uintptr_t expected = 0;
    while (!word(l)->compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        sched_yield();
    }
}

void trel_static_lock_release(trel_static_lock *l) {
    word(l)->store(0, std::memory_order_release);
}

bool trel_static_lock_try_acquire(trel_static_lock *l) {
    std::uintptr_t expected = 0;
    return word(l)->compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------------

bool trel_in_fatal_signal_handler() {
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
    return sigismember(&blocked, SIGALRM) == 1 && sigismember(&blocked, SIGCHLD) == 1;
}

// ---------------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------------

std::int64_t trel_clock_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// Direct3D 11
// ---------------------------------------------------------------------------------------------

// There is no Direct3D here; a COM object is a pointer to a table of functions, so the calls go
// through the same vtable slots as on Windows (IUnknown::Release 2, IDXGISwapChain::Present 8,
// IDXGISwapChain::GetBuffer 9). This serves stand-in swap chains built to that layout.
namespace {
struct guid {
    std::uint32_t d1;
    std::uint16_t d2, d3;
    unsigned char d4[8];
};
const guid iid_texture2d = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
using release_fn = unsigned long (*)(void *);
using present_fn = std::int32_t (*)(void *, unsigned, unsigned);
using get_buffer_fn = std::int32_t (*)(void *, unsigned, const guid *, void **);
void **vtable(void *object) {
    return *static_cast<void ***>(object);
}
} // namespace

std::int32_t trel_d3d11_swap_chain_get_buffer(void *swap_chain, void **texture) {
    *texture = nullptr;
    auto fn = reinterpret_cast<get_buffer_fn>(vtable(swap_chain)[9]);
    return fn(swap_chain, 0, &iid_texture2d, texture);
}

std::int32_t trel_d3d11_swap_chain_present(void *swap_chain, unsigned sync_interval,
                                           unsigned flags) {
    auto fn = reinterpret_cast<present_fn>(vtable(swap_chain)[8]);
    return fn(swap_chain, sync_interval, flags);
}

void trel_d3d11_release(void *unknown) {
    if (!unknown) return;
    reinterpret_cast<release_fn>(vtable(unknown)[2])(unknown);
}

// ---------------------------------------------------------------------------------------------
// Wake-up channel
// ---------------------------------------------------------------------------------------------

int trel_channel_adopt(int fd) {
    if (fd < 0) return -1;
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Emacs leaves the write end blocking, and Emacs is the pipe's only reader: a wake-up
    // written while it reads nothing (a timer that re-arms, Emacs waiting on another process)
    // would block libmpv's thread inside its wake-up callback, under libmpv's lock, and with it
    // the Emacs thread on its next call into libmpv, for good. Emacs never writes to the pipe,
    // so the shared file description may well be non-blocking.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
#ifdef F_SETNOSIGPIPE
    fcntl(fd, F_SETNOSIGPIPE, 1);
#endif
    return fd;
}

bool trel_channel_poke(int fd, char b) {
    if (fd < 0) return false;
#ifdef F_SETNOSIGPIPE
    ssize_t n;
    do {
        n = write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
#else
    // Emacs leaves SIGPIPE at its default action, which ends the process: a write to a pipe
    // whose reader Emacs has deleted must not raise it. The signal is blocked in this thread for
    // the write, and one that the write raised is taken before it is unblocked.
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // A full pipe holds bytes Emacs has yet to read: the wake-up is already on its way.
    bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == 1 || full;
#endif
}

void trel_channel_close(int fd) {
    if (fd >= 0) close(fd);
}

bool trel_shared_memory_make(std::uint64_t size, trel_shared_memory *memory) {
    *memory = trel_shared_memory{-1, nullptr, 0};
    if (size == 0 || size > static_cast<std::uint64_t>(SIZE_MAX)) return false;
#ifdef __linux__
    int fd = memfd_create("trel-video-mpv", MFD_CLOEXEC);
#else
    int fd = -1; // only Wayland's compositors take it, and they run on Linux and the BSDs
#endif
    if (fd < 0) return false;
    int grown;
    do {
        grown = ftruncate(fd, static_cast<off_t>(size));
    } while (grown != 0 && errno == EINTR);
    void *data = grown == 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                                   MAP_SHARED, fd, 0)
                            : MAP_FAILED;
    if (data == MAP_FAILED) {
        close(fd);
        return false;
    }
    *memory = trel_shared_memory{fd, static_cast<unsigned char *>(data), size};
    return true;
}

void trel_shared_memory_free(trel_shared_memory *memory) {
    if (memory->data) munmap(memory->data, static_cast<std::size_t>(memory->size));
    if (memory->fd >= 0) close(memory->fd);
    *memory = trel_shared_memory{-1, nullptr, 0};
}

bool trel_fd_wait_readable(int fd, std::uint32_t timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, static_cast<int>(timeout_ms > INT32_MAX ? INT32_MAX : timeout_ms));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLIN);
}

namespace {
using x_error_handler = int (*)(void *, void *);
using x_set_error_handler = x_error_handler (*)(x_error_handler);

// Xlib's XSetErrorHandler once the process has Xlib, the host's handler and Xlib's default one
// (what a null handler stands for). Process-wide, as the handler they keep is.
x_set_error_handler g_set_x_error_handler;
x_error_handler g_host_x_error_handler;
x_error_handler g_default_x_error_handler;
bool g_host_x_error_handler_known;

x_set_error_handler xlib_set_error_handler() {
    if (!g_set_x_error_handler) {
        // Never loads Xlib: a process without it has no X connection to keep.
        void *lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (lib)
            g_set_x_error_handler =
                reinterpret_cast<x_set_error_handler>(dlsym(lib, "XSetErrorHandler"));
    }
    return g_set_x_error_handler;
}
} // namespace

void trel_display_errors_adopt() {
    if (g_host_x_error_handler_known) return;
    x_set_error_handler set = xlib_set_error_handler();
    if (!set) return;
    // Xlib answers the handler only by replacing it: it goes straight back, and the default
    // one it replaced for that moment is known too.
    g_host_x_error_handler = set(nullptr);
    g_default_x_error_handler = set(g_host_x_error_handler);
    g_host_x_error_handler_known = true;
}

void trel_display_errors_restore() {
    if (!g_host_x_error_handler_known || g_host_x_error_handler == g_default_x_error_handler)
        return;
    // XSetErrorHandler takes Xlib's global lock, which the code a signal interrupted may hold.
    if (trel_in_fatal_signal_handler()) return;
    x_error_handler now = g_set_x_error_handler(g_host_x_error_handler);
    if (now && now != g_default_x_error_handler && now != g_host_x_error_handler)
        g_set_x_error_handler(now);
}
