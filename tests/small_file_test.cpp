#include "small_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_output.h"
#include "chunked_mount_fixture.h"

namespace codepages {
namespace {

// Files on disk, in a directory of the test's own.
class ReadSmallFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "small_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const char* name, const std::string& text)
    {
        const std::string path = dir_ + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
            EXPECT_EQ(std::fclose(f), 0);
        }
        return path;
    }

    std::string dir_;
    // Filled with a marker first, to show that a refused file leaves nothing behind.
    std::unique_ptr<SmallFile> file_ = std::make_unique<SmallFile>(SmallFile{{'?'}, 3});
};

TEST_F(ReadSmallFile, ReadsARegularFileWhole)
{
    const std::string text = "# comment\nLANG=de_DE.UTF-8\n";
    ASSERT_TRUE(read_small_file(write("locale", text).c_str(), *file_));
    EXPECT_EQ(file_->text(), text);
}

TEST_F(ReadSmallFile, ReadsAnEmptyFile)
{
    ASSERT_TRUE(read_small_file(write("locale", "").c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
}

TEST_F(ReadSmallFile, FollowsSymbolicLinksToRegularFiles)
{
    const std::string target = write("target", "LANG=ru_RU\n");
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "link").c_str()), 0);
    ASSERT_TRUE(read_small_file((dir_ + "link").c_str(), *file_));
    EXPECT_EQ(file_->text(), "LANG=ru_RU\n");
}

TEST_F(ReadSmallFile, ReadsFilesUpToTheLimit)
{
    const std::string text = std::string(kMaxSmallFileSize - 11, '#') + "\nLANG=ja_JP";
    ASSERT_EQ(text.size(), kMaxSmallFileSize);
    ASSERT_TRUE(read_small_file(write("locale", text).c_str(), *file_));
    EXPECT_EQ(file_->text(), text);
}

TEST_F(ReadSmallFile, ReadsFilesThatReportNoSize)
{
    // Files of /proc report a size of 0 and must be read to their end.
    ASSERT_TRUE(read_small_file("/proc/self/status", *file_));
    EXPECT_TRUE(file_->text().starts_with("Name:"));
    EXPECT_NE(file_->text().find("\nPid:"), std::string_view::npos);
}

TEST_F(ReadSmallFile, RefusesFilesThatReportNoSizeButHoldMoreThanTheLimit)
{
    // Each mapping is a line of /proc/self/maps, which reports a size of 0:
    // pages of alternating protection cannot merge into one mapping, so
    // 2,000 of them make more than 100 KiB of text.
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const std::size_t length = 2000 * static_cast<std::size_t>(page);
    void* pages = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    for (std::size_t offset = 0; offset < length; offset += 2 * static_cast<std::size_t>(page))
        ASSERT_EQ(mprotect(static_cast<char*>(pages) + offset, static_cast<std::size_t>(page), PROT_NONE), 0);

    std::string maps;
    {
        std::FILE* f = std::fopen("/proc/self/maps", "r");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            maps.append(chunk, got);
        std::fclose(f);
    }
    EXPECT_GT(maps.size(), kMaxSmallFileSize);
    EXPECT_FALSE(read_small_file("/proc/self/maps", *file_));
    EXPECT_EQ(file_->size, 0u);
    ASSERT_EQ(munmap(pages, length), 0);
}

TEST_F(ReadSmallFile, RefusesAFileThatCannotBeReadToItsEnd)
{
    // A regular file that reports no size, whose first read fails (EIO).
    EXPECT_FALSE(read_small_file("/proc/self/mem", *file_));
    EXPECT_EQ(file_->size, 0u);
}

TEST_F(ReadSmallFile, RefusesFilesOverTheLimit)
{
    EXPECT_FALSE(read_small_file(write("big", std::string(kMaxSmallFileSize + 1, '#')).c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
    EXPECT_FALSE(read_small_file(write("huge", std::string(8 << 20, 'x')).c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
}

TEST_F(ReadSmallFile, RefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0600), 0);  // no writer: opening must not wait
    ASSERT_EQ(mkdir((dir_ + "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir_ + "zero").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir_ + "dangling").c_str()), 0);
    for (const char* name : {"fifo", "dir", "zero", "dangling", "missing", "dir/under"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_small_file((dir_ + name).c_str(), *file_));
        EXPECT_EQ(file_->size, 0u);
    }
    EXPECT_FALSE(read_small_file((write("file", "LANG=de_DE\n") + "/under").c_str(), *file_));
}

TEST_F(ReadSmallFile, LeavesNothingOfTheLastFileWhenTheNextCannotBeOpened)
{
    ASSERT_TRUE(read_small_file(write("locale", "LANG=de_DE\n").c_str(), *file_));
    EXPECT_FALSE(read_small_file((dir_ + "missing").c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
}

TEST_F(ReadSmallFile, DoesNotTakeATerminalItOpensAsItsOwn)
{
    // A session leader with no controlling terminal takes the first terminal
    // it opens as its own, unless it opens it with O_NOCTTY; the child below
    // is one, made as run_for_output makes its child.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string name = ptsname(terminal);
    const pid_t child = copy_of_this_process();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0)
            _exit(2);
        const bool read = read_small_file(name.c_str(), *file_);  // not a regular file: refused
        // /dev/tty opens only with a controlling terminal.
        _exit(read ? 3 : open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    (void)close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the child's; 2: no session; 3: read as a file";
}

TEST_F(ReadSmallFile, RefusesUnreadableFiles)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    const std::string path = write("locale", "LANG=de_DE\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_FALSE(read_small_file(path.c_str(), *file_));
}

// Files that report no size and arrive in several short reads, as those of
// /proc.
class ChunkedFiles : public ChunkedMount {
protected:
    // What the filesystem holds in the first `size` bytes of each file.
    static std::string content(std::size_t size)
    {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            text[i] = "0123456789\n"[i % 11];
        return text;
    }

    std::unique_ptr<SmallFile> file_ = std::make_unique<SmallFile>(SmallFile{{'?'}, 3});
};

TEST_F(ChunkedFiles, ReadsAFileThatArrivesInSeveralReadsWhole)
{
    ASSERT_TRUE(read_small_file((mount_ + "/several-reads").c_str(), *file_));
    EXPECT_EQ(file_->text(), content(10000));
}

TEST_F(ChunkedFiles, RefusesAFileWithMoreToComeAfterAReadThatEndsAtTheLimit)
{
    EXPECT_FALSE(read_small_file((mount_ + "/over-the-limit").c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
}

TEST_F(ChunkedFiles, RefusesAFileWhoseReadFails)
{
    EXPECT_FALSE(read_small_file((mount_ + "/fails").c_str(), *file_));
    EXPECT_EQ(file_->size, 0u);
}

}  // namespace
}  // namespace codepages
