#include "small_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(ReadSmallFile, RefusesUnreadableFiles)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    const std::string path = write("locale", "LANG=de_DE\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_FALSE(read_small_file(path.c_str(), *file_));
}

}  // namespace
}  // namespace codepages
