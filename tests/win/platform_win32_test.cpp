// The Win32 library loading and own-path query of the platform layer, against test libraries
// laid out beside this program:
//   trel_probe_path.dll               beside the program (found by a bare name)
//   probe-deps/trel_probe_needs.dll   imports trel_probe_dep.dll ...
//   probe-deps/trel_probe_dep.dll     ... which only its own directory holds
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

std::string program_dir() {
    char buf[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string path(buf, n);
    return path.substr(0, path.find_last_of("\\/"));
}

std::string needs_dep_path() {
    return program_dir() + "\\probe-deps\\trel_probe_needs.dll";
}

using path_fn = std::size_t (*)(char *, std::size_t);

path_fn path_query(void *lib) {
    return reinterpret_cast<path_fn>(trel_lib_symbol(lib, "probe_module_path"));
}

std::string module_file(HMODULE module) {
    char buf[1024] = {};
    DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    return std::string(buf, n);
}

// Copies the path probe to a file whose full path is exactly total bytes long, in a chain of
// directories made for that length. Empty when the program's own directory is already too deep.
std::string copy_probe_at_length(std::size_t total) {
    const std::string file = "trel_probe_copy.dll";
    std::string dir = program_dir() + "\\long-" + std::to_string(total);
    if (dir.size() + 1 + file.size() + 2 > total) return {};
    CreateDirectoryA(dir.c_str(), nullptr);
    std::size_t need = total - (dir.size() + 1 + file.size());
    while (need > 0) {
        // Each component costs its separator; never leave a single byte, which no component
        // can fill.
        std::size_t len = need - 1 > 100 ? 100 : need - 1;
        if (need - (len + 1) == 1) len -= 1;
        dir += "\\" + std::string(len, 'y');
        need -= len + 1;
        CreateDirectoryA(dir.c_str(), nullptr);
    }
    std::string path = dir + "\\" + file;
    std::string source = program_dir() + "\\trel_probe_path.dll";
    if (!CopyFileA(source.c_str(), path.c_str(), FALSE)) return {};
    return path;
}

} // namespace

// The fixture itself proves the flag matters: without it the dependency is not found.
TEST(Win32Library, PathLoadFindsDependenciesBesideTheLibrary) {
    const std::string path = needs_dep_path();
    HMODULE plain = LoadLibraryExA(path.c_str(), nullptr, 0);
    if (plain) FreeLibrary(plain);
    ASSERT_EQ(plain, nullptr) << "the dependency was found without the altered search path; "
                                 "this test could not tell the flag's effect";

    void *lib = trel_lib_open_path(path.c_str());
    ASSERT_NE(lib, nullptr) << "a library whose dependency sits beside it did not load by path";
    auto fn = reinterpret_cast<int (*)()>(trel_lib_symbol(lib, "probe_needs_value"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 43);
    EXPECT_EQ(trel_lib_symbol(lib, "no_such_function"), nullptr);
    trel_lib_close(lib);
}

TEST(Win32Library, BareNamesSearchTheStandardLocations) {
    // The program's own directory and the system directory are searched; a subdirectory is not.
    void *beside = trel_lib_open_name("trel_probe_path.dll");
    EXPECT_NE(beside, nullptr);
    trel_lib_close(beside);
    void *system = trel_lib_open_name("kernel32.dll");
    EXPECT_NE(system, nullptr);
    EXPECT_NE(trel_lib_symbol(system, "GetProcAddress"), nullptr);
    trel_lib_close(system);
    EXPECT_EQ(trel_lib_open_name("trel_probe_needs.dll"), nullptr);
    EXPECT_EQ(trel_lib_open_name("trel_no_such_library.dll"), nullptr);
}

// Windows's Emacs lends no toolkit to draw in, so nothing is taken from the process.
TEST(Win32Library, TheProcessLendsNoSymbols) {
    EXPECT_EQ(trel_process_symbol(nullptr, "GetProcAddress"), nullptr);
    EXPECT_EQ(trel_process_symbol("kernel32.dll", "GetProcAddress"), nullptr);
}

TEST(Win32Library, FailuresAnswerNull) {
    std::string missing = program_dir() + "\\probe-deps\\trel_no_such_library.dll";
    EXPECT_EQ(trel_lib_open_path(missing.c_str()), nullptr);
    EXPECT_EQ(trel_lib_symbol(nullptr, "probe_module_path"), nullptr);
    trel_lib_close(nullptr);
}

TEST(Win32ModulePath, NamesTheLibraryThatAsksNotTheProgram) {
    void *lib = trel_lib_open_name("trel_probe_path.dll");
    ASSERT_NE(lib, nullptr);
    path_fn query = path_query(lib);
    ASSERT_NE(query, nullptr);
    char buf[1024] = {};
    std::size_t n = query(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), module_file(static_cast<HMODULE>(lib)));
    EXPECT_EQ(std::string(buf, n), program_dir() + "\\trel_probe_path.dll");

    // The program's own copy of the layer names the program.
    n = trel_module_path(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), module_file(nullptr));
    trel_lib_close(lib);
}

TEST(Win32ModulePath, ACountEqualToTheCapacityMeansTruncated) {
    char buf[1024] = {};
    std::size_t full = trel_module_path(buf, sizeof buf);
    ASSERT_GT(full, 3u);
    const std::string path(buf, full);
    // Room for the path but not its NUL: truncated.
    EXPECT_EQ(trel_module_path(buf, full), full);
    // Room for both: the whole path, counted without the NUL.
    EXPECT_EQ(trel_module_path(buf, full + 1), full);
    EXPECT_EQ(std::string(buf), path);
    EXPECT_EQ(trel_module_path(buf, 3), 3u);
    EXPECT_EQ(trel_module_path(buf, 0), 0u);
}

// The loader's buffer holds 260 bytes: a 259-byte path fits with its NUL, a 260-byte one is cut.
TEST(Win32ModulePath, The260ByteBufferRule) {
    for (std::size_t total : {259u, 260u}) {
        std::string path = copy_probe_at_length(total);
        if (path.empty()) GTEST_SKIP() << "the program's directory is too deep for this test";
        ASSERT_EQ(path.size(), total);
        HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib, nullptr) << path;
        char buf[260];
        std::size_t n = path_query(lib)(buf, sizeof buf);
        if (total == 259) {
            EXPECT_EQ(n, 259u);
            EXPECT_EQ(std::string(buf), path);
        } else {
            EXPECT_EQ(n, 260u) << "a 260-byte path must report truncation";
        }
        FreeLibrary(lib);
    }
}

// Asking for the own path must not pin the library: one FreeLibrary per load still unloads it.
TEST(Win32ModulePath, LeavesTheReferenceCountAlone) {
    std::string path = copy_probe_at_length(120);
    ASSERT_FALSE(path.empty());
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(lib, nullptr);
    char buf[1024];
    EXPECT_GT(path_query(lib)(buf, sizeof buf), 0u);
    FreeLibrary(lib);
    HMODULE still = nullptr;
    EXPECT_FALSE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &still))
        << "the library stayed loaded after its only FreeLibrary";
}
