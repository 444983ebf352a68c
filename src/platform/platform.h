// The thin layer over the operating system that the rest of the module calls.
//
// One header, one implementation per platform (platform_posix.cpp, platform_win32.cpp), chosen
// by the build. Nothing outside this directory includes a system header for these services.
//
// Ownership and threading rules are written next to each function.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Shared libraries
// ---------------------------------------------------------------------------------------------

// Loads a library by bare file name from the platform's standard library locations
// (Win32: LoadLibraryA). Returns null on failure. Any thread.
void *trel_lib_open_name(const char *name);

// Loads a library file by path; the libraries it depends on are searched in its own directory
// first (Win32: LoadLibraryExA with LOAD_WITH_ALTERED_SEARCH_PATH). Returns null on failure.
void *trel_lib_open_path(const char *path);

// Resolves an exported function; null when absent. The library must be open.
void *trel_lib_symbol(void *lib, const char *name);

// Releases a library obtained from trel_lib_open_*. Null is ignored.
void trel_lib_close(void *lib);

// A symbol of the running process, never loading anything: with library null, one that the
// process's global scope offers (the host program and the libraries it was linked with); else
// one of the library of that file name when the process has loaded it already, also privately
// (as a graphics toolkit loads its OpenGL library). Null when it is not there, and always on
// Windows, where the host has no toolkit to lend. The answer stays valid while that library
// stays loaded. Any thread.
void *trel_process_symbol(const char *library, const char *name);

// Writes the full path of this module's own file into buf (capacity cap, cap > 0) and answers
// the number of bytes written without the NUL, with the Win32 GetModuleFileNameA convention:
// a count equal to cap means the path was truncated. Answers 0 on failure.
std::size_t trel_module_path(char *buf, std::size_t cap);

// ---------------------------------------------------------------------------------------------
// Files named by UTF-8 text (the form Emacs hands over)
// ---------------------------------------------------------------------------------------------
//
// Names are UTF-8; Windows reads them through UTF-16, and a text that is not UTF-8 is passed on
// as it is. Opening a file never blocks (a FIFO without a reader fails at once), and only regular
// files are ever written: a FIFO, a device or a directory at the name makes the open fail.

struct trel_out_file;

// Opens utf8_path for writing, creating it when absent; the contents of an existing file stay
// until trel_out_file_replace. With refuse_links, a symbolic link (Windows: any reparse point) or
// a file with more than one hard link at the name itself is refused; links among the directories
// above it are followed either way. *created (may be null) tells whether this open made the file;
// without refuse_links it is always false. Null on failure.
trel_out_file *trel_out_file_open(const char *utf8_path, bool refuse_links, bool *created);

// Replaces the file's contents with len bytes: they are written over the old ones, and the file
// is cut to len bytes after, never truncated first. A ring file is rewritten with the same length
// every frame, and truncating it would hand its pages back to the kernel only for the write to
// take new ones, which in a memory-backed directory costs about as much as the copy itself.
// False on any error or short write.
bool trel_out_file_replace(trel_out_file *file, const void *data, std::uint64_t len);

// Whether utf8_path, not followed when it is a link, names this very open file.
bool trel_out_file_named_by(trel_out_file *file, const char *utf8_path);

// Closes the file and frees the handle; false when closing reports an error. Null gives true.
bool trel_out_file_close(trel_out_file *file);

// Deletes the name utf8_path: a file, or a link itself (not what it points to); never a
// directory. 0 on success.
int trel_file_remove(const char *utf8_path);

// Removes the directory utf8_path when it is empty; never a link to one, nor anything inside it.
// 0 on success. Makes no call that could wait on a lock, so it may run in a signal handler.
int trel_dir_remove(const char *utf8_path);

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

struct trel_thread;

// Starts fn(arg) on a new thread with the default stack. Returns null when no thread was made.
trel_thread *trel_thread_start(unsigned (*fn)(void *), void *arg);

// Waits at most timeout_ms for the thread to end. True when it ended. May be called more than
// once; only by the thread that started it, never by the thread itself.
bool trel_thread_join(trel_thread *thread, std::uint32_t timeout_ms);

// A number that tells the calling thread from every other thread alive. Any thread.
std::uintptr_t trel_thread_self_id();

// Gives up the handle. A thread that is still running goes on to its end and then releases its
// own resources; nothing here waits for it. Null is ignored.
void trel_thread_close(trel_thread *thread);

// ---------------------------------------------------------------------------------------------
// Mutex and condition variable (in place, for embedding in records)
// ---------------------------------------------------------------------------------------------

// Opaque storage large enough for the platform's objects (a Win32 CRITICAL_SECTION, a
// pthread_mutex_t); the implementations check the size at compile time.
struct trel_mutex {
    alignas(16) unsigned char opaque[64];
};
struct trel_cond {
    alignas(16) unsigned char opaque[64];
};

// init/destroy pair up; a destroyed object may be initialised again. Not recursive.
void trel_mutex_init(trel_mutex *m);
void trel_mutex_destroy(trel_mutex *m);
void trel_mutex_lock(trel_mutex *m);
void trel_mutex_unlock(trel_mutex *m);

// The condition variable measures its timed waits on the monotonic clock.
void trel_cond_init(trel_cond *c);
void trel_cond_destroy(trel_cond *c);
// Waits with m held; m is released during the wait and held again on return. Spurious wake-ups
// are possible, as with every condition variable: callers test their own state.
void trel_cond_wait(trel_cond *c, trel_mutex *m);
// As trel_cond_wait, but gives up after timeout_ms. False when the time ran out.
bool trel_cond_wait_ms(trel_cond *c, trel_mutex *m, std::uint32_t timeout_ms);
// Wakes one waiter. Callers hold m.
void trel_cond_signal(trel_cond *c);

// ---------------------------------------------------------------------------------------------
// Exclusive lock usable as a zero-initialised static (Win32: SRW lock in exclusive mode)
// ---------------------------------------------------------------------------------------------

struct trel_static_lock {
    void *opaque; // zero means unlocked and ready; no init or destroy exists
};

void trel_static_lock_acquire(trel_static_lock *l);
void trel_static_lock_release(trel_static_lock *l);
// Takes the lock only when it is free at once: true when taken. For a handler that may have
// interrupted its holder on the same thread, where waiting would never end.
bool trel_static_lock_try_acquire(trel_static_lock *l);

// Whether the calling thread runs inside the handler of a signal that ends Emacs. On POSIX,
// Emacs runs kill-emacs, and so kill-emacs-hook, from its handler of SIGTERM, SIGHUP and SIGINT,
// wherever the main thread was interrupted; its handlers block SIGALRM and SIGCHLD while they
// run, and Lisp never runs with both blocked otherwise. False where no such signals exist
// (Windows, whose Emacs closes through its own threads and messages).
bool trel_in_fatal_signal_handler();

// ---------------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------------

// Monotonic time in nanoseconds since an unspecified start; 0 when the clock cannot be read.
std::int64_t trel_clock_ns();

// ---------------------------------------------------------------------------------------------
// Wake-up channel: the write end of a pipe that Emacs reads (a pipe process's open_channel)
// ---------------------------------------------------------------------------------------------

// Takes over fd, a descriptor of its own that Emacs handed out (open_channel duplicates the
// pipe's write end for the module): it is kept from child processes and made non-blocking, so
// that a wake-up never waits for Emacs to read. Answers fd, or -1 when fd is -1 or cannot be
// taken over (on Windows, not a pipe of this C runtime); the caller then leaves it alone.
// Lisp thread.
int trel_channel_adopt(int fd);

// Writes the byte b to an adopted descriptor, never waiting: a full pipe counts as written, as
// bytes are then waiting to be read anyway. False when it could not be written (the reader is
// gone, or the descriptor belongs to another C runtime). A reader that is gone never raises a
// signal in the process. Any thread; the descriptor must stay open for the call.
bool trel_channel_poke(int fd, char b);

// Closes an adopted descriptor; -1 is ignored.
void trel_channel_close(int fd);

// ---------------------------------------------------------------------------------------------
// Shared memory that a display server maps too (a Wayland compositor's wl_shm)
// ---------------------------------------------------------------------------------------------

struct trel_shared_memory {
    int fd;              // the descriptor to hand to the server; -1 when there is none
    unsigned char *data; // size bytes, mapped for reading and writing, page aligned
    std::uint64_t size;
};

// Makes size bytes of anonymous shared memory, kept from child processes: true with *memory
// filled, false (and *memory empty, fd -1) when it cannot be made, and always on Windows. Any
// thread.
bool trel_shared_memory_make(std::uint64_t size, trel_shared_memory *memory);

// Unmaps and closes it; an empty one is ignored. Any thread, once nothing uses it.
void trel_shared_memory_free(trel_shared_memory *memory);

// Waits at most timeout_ms for the descriptor fd (a display server's connection) to have bytes
// to read: true when it has. False at once on Windows. Any thread.
bool trel_fd_wait_readable(int fd, std::uint32_t timeout_ms);

// ---------------------------------------------------------------------------------------------
// Direct3D 11 (the few swap-chain calls the graphics provider makes)
// ---------------------------------------------------------------------------------------------

// IDXGISwapChain::GetBuffer(0, IID_ID3D11Texture2D, texture). Answers the HRESULT; *texture is
// set to null first and holds a referenced texture on success.
std::int32_t trel_d3d11_swap_chain_get_buffer(void *swap_chain, void **texture);
// IDXGISwapChain::Present(sync_interval, flags); answers the HRESULT.
std::int32_t trel_d3d11_swap_chain_present(void *swap_chain, unsigned sync_interval,
                                           unsigned flags);
// IUnknown::Release of any COM object. Null is ignored.
void trel_d3d11_release(void *unknown);

// ---------------------------------------------------------------------------------------------
// The host's handler of X protocol errors
// ---------------------------------------------------------------------------------------------
//
// Xlib keeps one handler for the errors of every connection in the process. libmpv's X11 video
// outputs put their own in place when they open and Xlib's default one when they close, and the
// default handler ends the process at the next error of any connection: one that Emacs makes on
// purpose, and expects to catch, would end Emacs. These keep the host's handler in place. They
// do nothing on Windows, or where the process has not loaded Xlib. Main (Lisp) thread only.

// Remembers the handler in place now, the host's: call before the first libmpv core is
// initialised, while no video output of libmpv can be open. Later calls do nothing.
void trel_display_errors_adopt();

// Puts the host's handler back when a video output has closed and left Xlib's default in
// place; the handler of an open video output is left alone. Call after every libmpv call that
// can close a video output.
void trel_display_errors_restore();
