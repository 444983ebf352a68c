// The POSIX platform layer against the real system: the fake libmpv and the installed libmpv as
// libraries, and the module's own path. Threads, locks and the clock: platform_sync_test.cpp.
#include "platform/platform.h"
#include "mpvlib/mpvlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <signal.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using api_version_fn = unsigned long (*)();

// Whether the file is mapped into this process, or false where /proc cannot tell.
bool mapped(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    std::string real = fs::canonical(path).string(), line;
    while (std::getline(maps, line))
        if (line.size() >= real.size() &&
            line.compare(line.size() - real.size(), real.size(), real) == 0)
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------------------------

TEST(PlatformLibrary, OpensByPathResolvesAndReleases) {
    void *lib = trel_lib_open_path(TREL_TEST_FAKE_PATH);
    ASSERT_NE(lib, nullptr);
    auto version = reinterpret_cast<api_version_fn>(trel_lib_symbol(lib, "mpv_client_api_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x200FAul); // the fake's own answer: this is the file that was loaded
    EXPECT_EQ(trel_lib_symbol(lib, "mpv_no_such_entry_point"), nullptr);
    EXPECT_TRUE(mapped(TREL_TEST_FAKE_PATH));
    trel_lib_close(lib);
    EXPECT_FALSE(mapped(TREL_TEST_FAKE_PATH));
}

TEST(PlatformLibrary, OpensByNameFromTheStandardLocations) {
    // The first of the loader's candidates is the platform's bare name of the installed libmpv.
    void *lib = trel_lib_open_name(trel_mpv_candidates[0]);
    ASSERT_NE(lib, nullptr) << trel_mpv_candidates[0];
    auto version = reinterpret_cast<api_version_fn>(trel_lib_symbol(lib, "mpv_client_api_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version() >> 16, 2ul);
    // Left open, as the module leaves it: unloading libmpv here would make what its
    // dependencies allocated while loading look leaked to the sanitizer build's leak check.
}

TEST(PlatformLibrary, FailuresAnswerNull) {
    EXPECT_EQ(trel_lib_open_path("/nonexistent-trel-dir/libmpv.so.2"), nullptr);
    EXPECT_EQ(trel_lib_open_name("libtrel-no-such-library-anywhere.so"), nullptr);
    // A file that exists but is no library.
    std::string not_a_library = (fs::temp_directory_path() / "trel-platform-not-a-library.so");
    std::ofstream(not_a_library) << "not a library\n";
    EXPECT_EQ(trel_lib_open_path(not_a_library.c_str()), nullptr);
    fs::remove(not_a_library);
    EXPECT_EQ(trel_lib_symbol(nullptr, "mpv_create"), nullptr);
    trel_lib_close(nullptr);
}

// The host's own symbols: the global scope, or a library that the process has loaded itself,
// which is never loaded for the asking.
TEST(PlatformLibrary, ProcessSymbolsAreOnlyThoseAlreadyLoaded) {
    EXPECT_EQ(trel_process_symbol(nullptr, "malloc"), dlsym(RTLD_DEFAULT, "malloc"));
    EXPECT_NE(trel_process_symbol(nullptr, "malloc"), nullptr);
    EXPECT_EQ(trel_process_symbol(nullptr, "trel_no_such_symbol_anywhere"), nullptr);

    const char *path = TREL_TEST_UNLOADED_PATH;
    ASSERT_FALSE(mapped(path));
    EXPECT_EQ(trel_process_symbol(path, "mpv_create"), nullptr);
    EXPECT_FALSE(mapped(path)) << "asking loaded the library";

    void *lib = trel_lib_open_path(path);
    ASSERT_NE(lib, nullptr);
    void *create = trel_process_symbol(path, "mpv_create");
    EXPECT_NE(create, nullptr);
    EXPECT_EQ(create, trel_lib_symbol(lib, "mpv_create"));
    EXPECT_EQ(trel_process_symbol(path, "mpv_no_such_entry_point"), nullptr);
    // Loaded privately, as a toolkit loads EGL: out of the global scope, found all the same.
    EXPECT_EQ(trel_process_symbol(nullptr, "mpv_create"), nullptr);
    trel_lib_close(lib);
    // The lookups gave back what they took: the library goes with its loader's reference.
    EXPECT_FALSE(mapped(path));
}

TEST(PlatformThread, EachThreadHasItsOwnId) {
    std::uintptr_t mine = trel_thread_self_id();
    EXPECT_EQ(trel_thread_self_id(), mine);
    std::uintptr_t other = 0;
    std::thread([&] { other = trel_thread_self_id(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

// ---------------------------------------------------------------------------------------------
// The module's own path: the test program links the platform layer, so its path is this program's.
// ---------------------------------------------------------------------------------------------

TEST(PlatformModulePath, IsThisProgramsFile) {
    char buf[4096];
    std::size_t n = trel_module_path(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof buf);
    EXPECT_EQ(std::strlen(buf), n);
    ASSERT_TRUE(fs::exists(buf)) << buf;
    if (fs::exists("/proc/self/exe")) {
        EXPECT_TRUE(fs::equivalent(buf, "/proc/self/exe")) << buf;
    }
}

TEST(PlatformModulePath, ACountEqualToTheCapacityMeansTruncated) {
    char full[4096];
    std::size_t n = trel_module_path(full, sizeof full);
    ASSERT_GT(n, 2u);
    ASSERT_LT(n, sizeof full);

    struct row {
        std::size_t cap, count;
    } rows[] = {
        {1, 1},     // room for the NUL alone
        {8, 8},     // a small buffer
        {n, n},     // every byte but the NUL fits: still truncated
        {n + 1, n}, // exactly fits
        {n + 100, n},
    };
    for (const row &r : rows) {
        std::vector<char> buf(r.cap + 1, 'x'); // one guard byte past the capacity
        EXPECT_EQ(trel_module_path(buf.data(), r.cap), r.count) << "capacity " << r.cap;
        std::size_t kept = r.count == r.cap ? r.cap - 1 : r.count;
        EXPECT_EQ(std::string(buf.data(), kept), std::string(full, kept)) << "capacity " << r.cap;
        EXPECT_EQ(buf[kept], '\0') << "capacity " << r.cap;
        EXPECT_EQ(buf[r.cap], 'x') << "wrote past capacity " << r.cap;
    }

    char untouched = 'x';
    EXPECT_EQ(trel_module_path(&untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(trel_module_path(nullptr, 16), 0u);
}

// libmpv's X11 video outputs put their own handler of X errors in place when they open, and
// Xlib's default one, which ends the process at the next error, when they close.
TEST(PlatformDisplayErrors, TheHostsHandlerComesBackWhenAVideoOutputCloses) {
    void *xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!xlib) GTEST_SKIP() << "no Xlib on this machine";
    using handler = int (*)(void *, void *);
    auto set = reinterpret_cast<handler (*)(handler)>(dlsym(xlib, "XSetErrorHandler"));
    ASSERT_NE(set, nullptr);
    handler host = [](void *, void *) { return 1; };
    handler output = [](void *, void *) { return 2; };
    handler before = set(host);
    trel_display_errors_adopt();

    set(output); // an output opens: its handler stays while it is open
    trel_display_errors_restore();
    EXPECT_EQ(set(output), output);

    set(nullptr); // it closes
    trel_display_errors_restore();
    EXPECT_EQ(set(host), host);

    // The host's handler is the one seen first: adopting again, with an output open, keeps it.
    set(output);
    trel_display_errors_adopt();
    set(nullptr);
    trel_display_errors_restore();
    EXPECT_EQ(set(before), host);
}

// Emacs's signal handlers run with SIGALRM and SIGCHLD blocked, as their masks name them; the
// handler here is installed the same way.
static bool g_answer_in_handler;
static void answer_in_handler(int) {
    g_answer_in_handler = trel_in_fatal_signal_handler();
}

TEST(PlatformSignals, AHandlerMaskedAsEmacssIsTold) {
    std::thread([] {
        EXPECT_FALSE(trel_in_fatal_signal_handler());
        struct sigaction action = {}, old = {};
        action.sa_handler = answer_in_handler;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGALRM);
        sigaddset(&action.sa_mask, SIGCHLD);
        ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
        g_answer_in_handler = false;
        pthread_kill(pthread_self(), SIGUSR2);
        sigaction(SIGUSR2, &old, nullptr);
        EXPECT_TRUE(g_answer_in_handler);
        EXPECT_FALSE(trel_in_fatal_signal_handler()); // the mask is back as it was
    }).join();
}

TEST(PlatformDirRemove, TakesOnlyAnEmptyDirectoryNeverALink) {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() / ("trel-dir-remove-" + std::to_string(getpid()));
    fs::create_directories(base / "full");
    std::ofstream(base / "full" / "keep") << "x";
    fs::create_directories(base / "empty-target");
    fs::create_directory_symlink(base / "empty-target", base / "link");
    fs::create_directories(base / "empty");
    EXPECT_NE(trel_dir_remove((base / "full").c_str()), 0);
    EXPECT_NE(trel_dir_remove((base / "link").c_str()), 0);
    EXPECT_EQ(trel_dir_remove((base / "empty").c_str()), 0);
    EXPECT_TRUE(fs::exists(base / "full" / "keep"));
    EXPECT_TRUE(fs::is_symlink(base / "link"));
    EXPECT_TRUE(fs::exists(base / "empty-target"));
    EXPECT_FALSE(fs::exists(base / "empty"));
    fs::remove_all(base);
}
