#include "host_env.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

// The module and this program share msvcrt's environment block, which SetEnvironmentVariable
// would not reach.
bool host_setenv(const char *name, const char *value) {
    return _putenv_s(name, value) == 0;
}

int host_thread_count() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // -1 tells a failed snapshot apart from any real count.
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

std::string host_loaded_library(const char *prefix) {
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(),
                            static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed))
        return {};
    modules.resize(needed / sizeof(HMODULE));
    wchar_t wide_prefix[MAX_PATH];
    if (!MultiByteToWideChar(CP_UTF8, 0, prefix, -1, wide_prefix, MAX_PATH)) return {};
    for (HMODULE m : modules) {
        wchar_t path[MAX_PATH];
        DWORD len = GetModuleFileNameW(m, path, MAX_PATH);
        // A length of MAX_PATH means the path was cut short, so that module is skipped.
        if (len == 0 || len == MAX_PATH) continue;
        const wchar_t *base = std::wcsrchr(path, L'\\');
        base = base ? base + 1 : path;
        // _wcsnicmp ignores case, as Windows file names do, so "LIBMPV-2.DLL" matches the prefix
        // "libmpv".
        if (_wcsnicmp(base, wide_prefix, std::wcslen(wide_prefix)) != 0) continue;
        char utf8[4 * MAX_PATH];
        int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
        return n > 0 ? std::string(utf8) : std::string();
    }
    return {};
}
