// The platform layer's output files on Windows: what may stand at a name the module writes (a
// regular file, nothing, a link, a pipe, a device, a directory), and that deleting a name never
// deletes a directory, even while a worker still holds the file open.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Win32Files : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char base[MAX_PATH + 1] = {};
        GetTempPathA(MAX_PATH, base);
        dir = std::string(base) + "trel-files-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(dir.c_str(), nullptr);
    }
    void TearDown() override {
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = found.cFileName;
                if (name == "." || name == "..") continue;
                std::string path = dir + "\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryA(path.c_str());
                else
                    DeleteFileA(path.c_str());
            } while (FindNextFileA(h, &found));
            FindClose(h);
        }
        RemoveDirectoryA(dir.c_str());
    }
    std::string at(const char *name) const { return dir + "\\" + name; }
};

std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool put(const std::string &path, bool refuse_links, const std::string &text,
         bool *created = nullptr) {
    trel_out_file *f = trel_out_file_open(path.c_str(), refuse_links, created);
    if (!f) return false;
    bool ok = trel_out_file_replace(f, text.data(), text.size());
    return trel_out_file_close(f) && ok;
}

} // namespace

TEST_F(Win32Files, NewAndExistingRegularFilesAreReplaced) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "links refused" : "links followed");
        std::string path = at(refuse ? "a.tif" : "b.tif");
        bool created = false;
        ASSERT_TRUE(put(path, refuse, "a longer first text", &created));
        EXPECT_EQ(created, refuse);
        ASSERT_TRUE(put(path, refuse, "short", &created));
        EXPECT_FALSE(created);
        EXPECT_EQ(read(path), "short");
    }
}

TEST_F(Win32Files, DirectoriesDevicesAndPipesAreRefused) {
    CreateDirectoryA(at("dir.tif").c_str(), nullptr);
    std::string pipe = "\\\\.\\pipe\\trel-files-" + std::to_string(GetCurrentProcessId());
    HANDLE server =
        CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "links refused" : "links followed");
        EXPECT_FALSE(put(at("dir.tif"), refuse, "TIFF"));
        EXPECT_FALSE(put("NUL", refuse, "TIFF"));
        EXPECT_FALSE(put(pipe, refuse, "TIFF"));
    }
    CloseHandle(server);
}

TEST_F(Win32Files, RingNamesRefuseHardLinks) {
    std::ofstream(at("notes.txt"), std::ios::binary) << "my notes";
    if (!CreateHardLinkA(at("clip-0.tif").c_str(), at("notes.txt").c_str(), nullptr))
        GTEST_SKIP() << "no hard links here";
    EXPECT_FALSE(put(at("clip-0.tif"), true, "TIFF"));
    EXPECT_EQ(read(at("notes.txt")), "my notes");
}

TEST_F(Win32Files, IdentityAndDeletionWhileOpen) {
    std::string path = at("clip-3.tif");
    bool created = false;
    trel_out_file *f = trel_out_file_open(path.c_str(), true, &created);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(created);
    EXPECT_TRUE(trel_out_file_named_by(f, path.c_str()));
    // Teardown deletes a ring name that a worker still writes.
    EXPECT_EQ(trel_file_remove(path.c_str()), 0);
    EXPECT_TRUE(trel_out_file_replace(f, "TIFF", 4));
    EXPECT_TRUE(trel_out_file_close(f));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);

    std::ofstream(at("other.tif"), std::ios::binary) << "x";
    f = trel_out_file_open(at("mine.tif").c_str(), true, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(trel_out_file_named_by(f, at("other.tif").c_str()));
    EXPECT_FALSE(trel_out_file_named_by(f, at("absent.tif").c_str()));
    EXPECT_TRUE(trel_out_file_close(f));
}

TEST_F(Win32Files, RemoveNeverDeletesADirectory) {
    CreateDirectoryA(at("empty.tif").c_str(), nullptr);
    std::ofstream(at("file.tif"), std::ios::binary) << "x";
    EXPECT_NE(trel_file_remove(at("empty.tif").c_str()), 0);
    EXPECT_EQ(trel_file_remove(at("file.tif").c_str()), 0);
    EXPECT_NE(trel_file_remove(at("absent.tif").c_str()), 0);
    EXPECT_NE(GetFileAttributesA(at("empty.tif").c_str()), INVALID_FILE_ATTRIBUTES);
}
