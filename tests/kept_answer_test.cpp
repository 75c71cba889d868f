/*
 * Tests the kept answer from its parts up. First come the pure checks on strings and made-up stat
 * records: the kernel's boot id line, the one-line record of a boot id and an ANSI-OEM pair, a
 * file's owner and mode, its time against the boot's start, and the kept file's path. Then come
 * keep_answer and read_kept_answer on real files, in a folder that each KeptFile test makes for
 * itself. Every read starts from the pair 7-7, so an answer that is refused shows up as 7-7 left
 * unchanged.
 */
#include "kept_answer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace codepages {
namespace {

// The boot id that every record here is written and read under. It is compared only with itself
// and with altered copies, never with the running system's id.
constexpr std::string_view kBoot = "0b6c4a8e-54b4-4c1b-9e5a-2f0d7d1c3a9e";

TEST(BootIdIn, TakesTheKernelsOneLine)
{
    EXPECT_EQ(boot_id_in("0b6c4a8e-54b4-4c1b-9e5a-2f0d7d1c3a9e\n"), kBoot);
    EXPECT_EQ(boot_id_in("0B6C4A8E\n"), "0B6C4A8E");
    // Exactly kMaxBootIdSize characters is accepted; the loop below refuses one character more.
    EXPECT_EQ(boot_id_in(std::string(kMaxBootIdSize, 'a') + "\n"), std::string(kMaxBootIdSize, 'a'));
    // Each of these gives an empty id: no text, a bare line end, one character too many, a second
    // line, a space, a letter past 'f' in either case, and path characters.
    for (const std::string& text : {std::string(), std::string("\n"), std::string(kMaxBootIdSize + 1, 'a') + "\n",
                                    std::string(kBoot) + "\nmore\n", std::string("0b6c 4a8e\n"),
                                    std::string("0b6c4a8g\n"), std::string("0B6C4A8G\n"), std::string("Z\n"),
                                    std::string("../../x\n")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(boot_id_in(text), "");
    }
}

TEST(KeptAnswerIn, ReadsBackTheLineItKeeps)
{
    char buffer[kMaxKeptSize];
    // The pairs include 1 and 65535. The refused 0 and 65536 below bracket them, which gives the
    // accepted range of each number.
    for (const CodePages written : {CodePages{1, 65535}, CodePages{1251, 866}, CodePages{65001, 65001}}) {
        const std::string_view line = kept_line(kBoot, written, buffer);
        // 7-7 is no written pair, so a read that leaves `read` untouched fails the comparison.
        CodePages read{7, 7};
        ASSERT_TRUE(kept_answer_in(line, kBoot, read)) << line;
        EXPECT_EQ(read, written);
    }
    // The exact format is the boot id, one space, the ANSI number, '-', the OEM number, and a line
    // end. For example, 1251 and 866 give "<id> 1251-866\n".
    EXPECT_EQ(kept_line(kBoot, {1251, 866}, buffer), std::string(kBoot) + " 1251-866\n");
}

TEST(KeptAnswerIn, RefusesAllButOneWellFormedLineOfThisBoot)
{
    const std::string boot(kBoot);
    // Each text breaks a single rule of that format: the line end, the count of lines or spaces,
    // the separator, a missing, zero, signed, padded or too large number, or a boot id that
    // differs or only starts the same.
    for (const std::string& text : {
             std::string(),
             boot + " 1251-866",                      // cut short of its line end
             boot + " 1251-86",                       // a truncated file can look like one
             boot + " 1251-866\n\n",                  // more than one line
             boot + " 1251-866\n" + boot + " 1251-866\n",
             boot + " 1251-866\r\n",
             boot + "  1251-866\n",
             boot + "1251-866\n",
             boot + " 1251 866\n",
             boot + " 1251-\n",
             boot + " -866\n",
             boot + " 0-866\n",
             boot + " 1251-65536\n",
             boot + " 4294968547-866\n",             // 2^32 + 1251
             boot + " 1251-866 \n",
             boot + " +1251-866\n",
             boot + " 01251-866\n",
             " " + boot + " 1251-866\n",
             std::string("1b6c4a8e-54b4-4c1b-9e5a-2f0d7d1c3a9e 1251-866\n"),  // another boot's
             boot.substr(0, 35) + " 1251-866\n",                  // a boot id that this one starts with
             boot + "0 1251-866\n",
         }) {
        SCOPED_TRACE(text);
        CodePages pages{7, 7};
        EXPECT_FALSE(kept_answer_in(text, kBoot, pages));
        // On failure, pages must keep what the caller put there, so that a caller's default stays
        // in place.
        EXPECT_EQ(pages, (CodePages{7, 7})) << "changed on failure";
    }
    CodePages pages{7, 7};
    // An empty boot id keeps nothing, even for a line that an empty id followed by a space would
    // match.
    EXPECT_FALSE(kept_answer_in(" 1251-866\n", "", pages)) << "no boot id, nothing kept";
}

// Only the mode and the owner are set, so trusted_kept_file is tested on those two fields without
// any file on disk.
struct stat file_status(mode_t mode, uid_t owner)
{
    struct stat status {};
    status.st_mode = mode;
    status.st_uid = owner;
    return status;
}

TEST(TrustedKeptFile, OnlyTheUsersOwnRegularFileThatNoOneElseMayUse)
{
    // The accepted cases: an owner-only mode for the user's own regular file, read-only included,
    // and root's own file when the user is root.
    EXPECT_TRUE(trusted_kept_file(file_status(S_IFREG | 0600, 1000), 1000));
    EXPECT_TRUE(trusted_kept_file(file_status(S_IFREG | 0400, 1000), 1000));
    EXPECT_TRUE(trusted_kept_file(file_status(S_IFREG | 0600, 0), 0));
    // status | why not
    const std::pair<struct stat, const char*> refused[] = {
        {file_status(S_IFREG | 0600, 1001), "another user's"},
        {file_status(S_IFREG | 0600, 0), "root's, for another user"},
        {file_status(S_IFREG | 0620, 1000), "group may write"},
        {file_status(S_IFREG | 0640, 1000), "group may read"},
        {file_status(S_IFREG | 0610, 1000), "group may run"},
        {file_status(S_IFREG | 0602, 1000), "others may write"},
        {file_status(S_IFREG | 0604, 1000), "others may read"},
        {file_status(S_IFREG | 0601, 1000), "others may run"},
        {file_status(S_IFDIR | 0700, 1000), "a folder"},
        {file_status(S_IFLNK | 0700, 1000), "a link"},
        {file_status(S_IFIFO | 0600, 1000), "a FIFO"},
    };
    // Each is refused for user 1000. This includes root's file, which is trusted only when root
    // asks, and every single group or other permission bit.
    for (const auto& [status, why] : refused)
        EXPECT_FALSE(trusted_kept_file(status, 1000)) << why;
}

TEST(WrittenInBoot, OnlySinceTheBootBeganWithAFewSecondsLeeway)
{
    constexpr time_t kBegan = 1700000000;
    EXPECT_TRUE(written_in_boot(kBegan, kBegan));
    EXPECT_TRUE(written_in_boot(kBegan + 86400, kBegan));
    // kBootLeewaySeconds is the edge: exactly that many seconds before the boot still counts, and
    // one more does not.
    EXPECT_TRUE(written_in_boot(kBegan - kBootLeewaySeconds, kBegan)) << "within the leeway";
    EXPECT_FALSE(written_in_boot(kBegan - kBootLeewaySeconds - 1, kBegan));
    // The boot's start is known to a second or two: a few seconds, whatever
    // the constant says.
    EXPECT_TRUE(written_in_boot(kBegan - 1, kBegan)) << "a second before";
    // Together with the minute case below, these hold the leeway between three and fifty-nine
    // seconds, whatever value the constant has.
    EXPECT_TRUE(written_in_boot(kBegan - 3, kBegan)) << "three seconds before";
    EXPECT_FALSE(written_in_boot(kBegan - 60, kBegan)) << "a minute before";
    EXPECT_FALSE(written_in_boot(kBegan - 86400, kBegan)) << "a day before";
    EXPECT_FALSE(written_in_boot(0, kBegan));
}

TEST(KeptAnswerPath, NamesTheEffectiveUsersFile)
{
    char path[PATH_MAX];
    // The folder is taken with or without a final '/', and the result has one slash either way. A
    // relative folder stays relative.
    ASSERT_TRUE(kept_answer_path("/tmp", path));
    EXPECT_EQ(std::string(path), "/tmp/codepages-" + std::to_string(geteuid()));
    ASSERT_TRUE(kept_answer_path("tmp/", path));
    EXPECT_EQ(std::string(path), "tmp/codepages-" + std::to_string(geteuid()));
}

// Kept files on disk, in a folder of the test's own.
class KeptFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "kept_answer_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // dir_ ends in '/', so file names are appended to it directly.
        dir_ = pattern + "/";
        // This is the same name that kept_answer_path gives for the effective user.
        path_ = dir_ + "codepages-" + std::to_string(geteuid());
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    void write(const std::string& path, const std::string& text, mode_t mode = 0600)
    {
        std::ofstream(path, std::ios::binary) << text;
        // The mode is set after the write, because the stream creates the file with a mode that
        // depends on the umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // The names in the folder, one a line, sorted.
    std::string names() const
    {
        // -A also lists names that start with a dot, so any leftover file in the folder shows up.
        const std::string command = "ls -A '" + dir_ + "'";
        std::FILE* ls = popen(command.c_str(), "r");
        std::string listed;
        char chunk[256];
        // Reading runs until fread returns 0. A failed popen leaves the list empty.
        for (std::size_t got; ls && (got = std::fread(chunk, 1, sizeof chunk, ls)) > 0;)
            listed.append(chunk, got);
        if (ls)
            (void)pclose(ls);
        return listed;
    }
    CodePages read() const
    {
        // 7-7 is the sentinel; it survives only when read_kept_answer refuses the file.
        CodePages pages{7, 7};
        (void)read_kept_answer(path_.c_str(), kBoot, pages);
        return pages;
    }

    std::string dir_, path_;
    const std::string line_ = std::string(kBoot) + " 1251-866\n";
};

TEST_F(KeptFile, KeepsTheAnswerInAFileOfTheUsersOwnThatNoOneElseMayUse)
{
    (void)umask(0);  // the file's mode must not depend on the caller's umask
    // Under umask 0, the group and other bits come only from keep_answer. The 0600 check below
    // therefore tests keep_answer's own mode. Afterwards the umask is set to 022.
    const bool kept = keep_answer(path_.c_str(), kBoot, {1251, 866});
    (void)umask(022);
    ASSERT_TRUE(kept);
    struct stat status {};
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    std::stringstream text;
    text << std::ifstream(path_).rdbuf();
    EXPECT_EQ(text.str(), line_);
    EXPECT_EQ(read(), (CodePages{1251, 866}));
    // Only the kept file is in the folder, so no fresh file is left beside it.
    EXPECT_EQ(names(), "codepages-" + std::to_string(geteuid()) + "\n") << "a stray file is left";

    // Kept again, it replaces what was there.
    ASSERT_TRUE(keep_answer(path_.c_str(), kBoot, {1250, 852}));
    // A second keep replaces the first answer rather than adding to it.
    EXPECT_EQ(read(), (CodePages{1250, 852}));
    EXPECT_EQ(names(), "codepages-" + std::to_string(geteuid()) + "\n");
}

TEST_F(KeptFile, ReplacesAFileOrLinkItDoesNotBelieve)
{
    write(dir_ + "elsewhere", line_);
    ASSERT_EQ(symlink((dir_ + "elsewhere").c_str(), path_.c_str()), 0);
    // The link's target holds a genuine line, so only refusing the link itself leaves 7-7.
    EXPECT_EQ(read(), (CodePages{7, 7})) << "a link is believed";
    ASSERT_TRUE(keep_answer(path_.c_str(), kBoot, {1250, 852}));
    EXPECT_EQ(read(), (CodePages{1250, 852}));
    std::stringstream text;
    text << std::ifstream(dir_ + "elsewhere").rdbuf();
    // The target still holds 1251-866. keep_answer replaced the link at the name instead of
    // writing through it.
    EXPECT_EQ(text.str(), line_) << "the link's target was written to";
}

TEST_F(KeptFile, LeavesNothingBehindWhereItCannotKeep)
{
    // A folder at the name cannot be replaced by a file.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    // keep_answer fails when a folder stands at the name, and the folder listing still shows that
    // folder alone.
    EXPECT_FALSE(keep_answer(path_.c_str(), kBoot, {1251, 866}));
    EXPECT_EQ(names(), "codepages-" + std::to_string(geteuid()) + "\n");
    // A folder that is missing cannot be written to.
    EXPECT_FALSE(keep_answer((dir_ + "missing/codepages-0").c_str(), kBoot, {1251, 866}));
}

TEST_F(KeptFile, BelievesOnlyAFileWrittenSinceTheBootBegan)
{
    write(path_, line_);
    EXPECT_EQ(read(), (CodePages{1251, 866})) << "written now";
    // The boot began at the real-time clock's time less the time since.
    timespec now{}, since_boot{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &since_boot), 0);
    // This is the same derivation that the comment above describes, taken to whole seconds.
    const time_t began = now.tv_sec - since_boot.tv_sec;
    // written | believed
    const std::pair<time_t, bool> cases[] = {
        {began + 1, true}, {began - 60, false}, {began - 365 * 86400, false}};
    for (const auto& [written, believed] : cases) {
        SCOPED_TRACE(written - began);
        const timespec times[2] = {{written, 0}, {written, 0}};
        // Flags of 0 set both the access and the modification time of the file itself.
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
        EXPECT_EQ(read(), (believed ? CodePages{1251, 866} : CodePages{7, 7}));
    }
}

TEST_F(KeptFile, KeepsNothingWhereTheFreshNameWouldBeTooLong)
{
    // A kept file's name that fits PATH_MAX, but not with ".PID" after it;
    // on the heap, where the sanitizers see a write past the end.
    std::string path = dir_;
    // A '/' every 200 bytes keeps each component well under the usual 255-byte limit on a name.
    while (path.size() < PATH_MAX - 4)
        path += path.size() % 200 == 0 ? '/' : 'x';
    // This gives PATH_MAX - 3 characters. With '.' and a pid of two or more digits added, plus the
    // NUL, the fresh name passes PATH_MAX. For example, with PATH_MAX 4096: 4093 + 3 + 1 = 4097.
    path.resize(PATH_MAX - 3);
    EXPECT_FALSE(keep_answer(path.c_str(), kBoot, {1251, 866}));
    // Nothing at all is created in the test's folder.
    EXPECT_EQ(names(), "");
}

TEST_F(KeptFile, KeepsNothingWhereTheFreshNameLeavesNoRoomForItsEnd)
{
    // A kept file's name that, with ".PID" after it, fills PATH_MAX to the
    // last byte, which the NUL that ends the fresh name needs: it is refused
    // before anything is written past the end of the name's buffer, which
    // the sanitizers would see.
    const std::string pid = std::to_string(getpid());
    std::string path = dir_;
    while (path.size() < PATH_MAX - 1 - pid.size())
        path += path.size() % 200 == 0 ? '/' : 'x';
    // With "." and the pid added, the length is exactly PATH_MAX. For example, pid 12345 gives
    // 4090 + 6 = 4096, which leaves no byte for the NUL.
    path.resize(PATH_MAX - 1 - pid.size());
    ASSERT_EQ((path + "." + pid).size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_FALSE(keep_answer(path.c_str(), kBoot, {1251, 866}));
    EXPECT_EQ(names(), "");
}

TEST_F(KeptFile, BelievesOnlyTheUsersOwnSmallWellFormedFile)
{
    // The genuine file is believed first, so each 7-7 below comes from the change made in its
    // case.
    write(path_, line_);
    EXPECT_EQ(read(), (CodePages{1251, 866}));

    // what stands at the name | how it is made
    const std::string genuine = dir_ + "genuine";
    write(genuine, line_);
    // Each case puts something at the kept file's name that must not be believed. The link and
    // hard-link cases reuse a file that is itself well formed.
    const std::pair<const char*, void (*)(const std::string&, const std::string&)> cases[] = {
        {"a link to a genuine file", [](const std::string& path, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& path, const std::string&) {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
        {"a folder", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
        {"group may write", [](const std::string& path, const std::string& target) {
             // A hard link shares the genuine file's inode, so chmod changes the genuine file's
             // mode too. The loop resets it to 0600 before each case.
             ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
             ASSERT_EQ(chmod(path.c_str(), 0620), 0);
         }},
        {"others may read", [](const std::string& path, const std::string& target) {
             ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
             ASSERT_EQ(chmod(path.c_str(), 0604), 0);
         }},
        {"malformed", [](const std::string& path, const std::string&) {
             std::ofstream(path) << "1251-866\n";
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         }},
        {"truncated", [](const std::string& path, const std::string&) {
             std::ofstream(path) << std::string(kBoot) << " 12";
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         }},
        {"huge", [](const std::string& path, const std::string&) {
             // A valid first line followed by a megabyte of line ends is refused whole, not read
             // for its first line.
             std::ofstream(path) << std::string(kBoot) << " 1251-866\n" << std::string(1 << 20, '\n');
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        // This clears whatever the last case left, a folder included, so that each make starts
        // from a free name.
        ASSERT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0);
        chmod(genuine.c_str(), 0600);
        make(path_, genuine);
        EXPECT_EQ(read(), (CodePages{7, 7}));
    }
    // Only root can give a file to another owner. As root, a well-formed 0600 file owned by user
    // 65534 is refused.
    if (geteuid() == 0) {
        ASSERT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0);
        write(path_, line_);
        ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read(), (CodePages{7, 7})) << "another user's file";
    }
}

}  // namespace
}  // namespace codepages
