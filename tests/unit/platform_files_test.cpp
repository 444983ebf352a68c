// The platform layer's output files on POSIX: what may stand at a name the module writes (a
// regular file, nothing, a link, a FIFO, a device, a directory), that opening never waits, and
// that deleting a name never deletes a directory; and the wake-up channel, which never waits.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct PlatformFiles : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/trel-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const char *name) const { return (dir / name).string(); }
};

std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Opens, replaces the contents with text and closes; false when any step fails.
bool put(const std::string &path, bool refuse_links, const std::string &text,
         bool *created = nullptr) {
    trel_out_file *f = trel_out_file_open(path.c_str(), refuse_links, created);
    if (!f) return false;
    bool ok = trel_out_file_replace(f, text.data(), text.size());
    return trel_out_file_close(f) && ok;
}

} // namespace

TEST_F(PlatformFiles, NewAndExistingRegularFilesAreReplaced) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "links refused" : "links followed");
        std::string path = at(refuse ? "a.tif" : "b.tif");
        bool created = false;
        ASSERT_TRUE(put(path, refuse, "a longer first text", &created));
        EXPECT_EQ(created, refuse); // told only where links are refused
        ASSERT_TRUE(put(path, refuse, "short", &created));
        EXPECT_FALSE(created);
        EXPECT_EQ(read(path), "short");
    }
}

TEST_F(PlatformFiles, RingNamesRefuseLinksAndLeaveTheirTargetsAlone) {
    write(at("notes.txt"), "my notes");
    fs::create_symlink(dir / "notes.txt", dir / "clip-0.tif");
    fs::create_symlink(dir / "missing.txt", dir / "clip-1.tif"); // dangling
    fs::create_hard_link(dir / "notes.txt", dir / "clip-2.tif");
    for (const char *name : {"clip-0.tif", "clip-1.tif", "clip-2.tif"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(put(at(name), true, "TIFF"));
    }
    EXPECT_EQ(read(at("notes.txt")), "my notes");
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));

    // A file the caller names explicitly may be reached through a link.
    EXPECT_TRUE(put(at("clip-0.tif"), false, "TIFF"));
    EXPECT_EQ(read(at("notes.txt")), "TIFF");
}

TEST_F(PlatformFiles, SpecialFilesFailAtOnceInsteadOfBlocking) {
    std::string fifo = at("fifo.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "dir.tif");
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "links refused" : "links followed");
        // A FIFO without a reader would block an open for writing until one came.
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(put(fifo, refuse, "TIFF"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(put(at("dir.tif"), refuse, "TIFF"));
        EXPECT_FALSE(put("/dev/null", refuse, "TIFF"));
    }
    // With a reader the open succeeds, and the type check refuses to write into the FIFO.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(put(fifo, false, "TIFF"));
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    close(reader);
}

TEST_F(PlatformFiles, IdentityFollowsTheFileNotTheName) {
    std::string path = at("clip-3.tif");
    bool created = false;
    trel_out_file *f = trel_out_file_open(path.c_str(), true, &created);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(created);
    EXPECT_TRUE(trel_out_file_named_by(f, path.c_str()));
    // Another file under the name is not this one.
    fs::rename(path, at("moved.tif"));
    write(path, "another");
    EXPECT_FALSE(trel_out_file_named_by(f, path.c_str()));
    EXPECT_TRUE(trel_out_file_named_by(f, at("moved.tif").c_str()));
    fs::remove(path);
    EXPECT_FALSE(trel_out_file_named_by(f, path.c_str()));
    EXPECT_TRUE(trel_out_file_close(f));
    EXPECT_TRUE(trel_out_file_close(nullptr));
}

TEST_F(PlatformFiles, RemoveDeletesFilesAndLinksButNeverADirectory) {
    write(at("file.tif"), "x");
    write(at("target.txt"), "kept");
    fs::create_symlink(dir / "target.txt", dir / "link.tif");
    fs::create_directory(dir / "empty.tif");
    EXPECT_EQ(trel_file_remove(at("file.tif").c_str()), 0);
    EXPECT_EQ(trel_file_remove(at("link.tif").c_str()), 0);
    EXPECT_NE(trel_file_remove(at("empty.tif").c_str()), 0);
    EXPECT_NE(trel_file_remove(at("absent.tif").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "file.tif"));
    EXPECT_FALSE(fs::is_symlink(dir / "link.tif"));
    EXPECT_EQ(read(at("target.txt")), "kept");
    EXPECT_TRUE(fs::is_directory(dir / "empty.tif"));
}

// The wake-up channel: Emacs is the pipe's only reader and may read nothing for a long time, so
// a poke must never wait for it, and a pipe whose reader is gone must not end the process.
TEST(PlatformChannel, APokeNeverWaitsForTheReaderNorDiesWithIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int w = trel_channel_adopt(fds[1]);
    ASSERT_EQ(w, fds[1]);
    // Far more bytes than a pipe holds: a full pipe already carries the wake-up.
    for (int i = 0; i < 300000; ++i)
        ASSERT_TRUE(trel_channel_poke(w, 'e')) << "poke " << i;
    close(fds[0]);
    EXPECT_FALSE(trel_channel_poke(w, 'e'));
    trel_channel_close(w);
    EXPECT_EQ(trel_channel_adopt(-1), -1);
}
