/*
 * Tests join_path, which writes a folder and a name into a PATH_MAX buffer with exactly one '/'
 * between them. It refuses a result that would not fit with its NUL, and any part that holds a
 * NUL.
 */
#include "path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace codepages {
namespace {

using namespace std::literals;

TEST(JoinPath, PutsOneSlashBetweenFolderAndName)
{
    // folder, name, path
    for (const auto& [folder, name, expected] : {
             std::tuple{"/proc/sys/fs/binfmt_misc/"sv, "WSLInterop"sv, "/proc/sys/fs/binfmt_misc/WSLInterop"sv},
             std::tuple{"/proc/sys/fs/binfmt_misc"sv, "WSLInterop"sv, "/proc/sys/fs/binfmt_misc/WSLInterop"sv},
             std::tuple{"/mnt"sv, "c/Windows/System32/reg.exe"sv, "/mnt/c/Windows/System32/reg.exe"sv},
             std::tuple{"/"sv, "c/reg.exe"sv, "/c/reg.exe"sv},
             std::tuple{"mnt/"sv, "c"sv, "mnt/c"sv},
         }) {
        // The buffer is preset, so a path that was never written would show as "?".
        char path[PATH_MAX] = "?";
        ASSERT_TRUE(join_path(folder, name, path)) << folder;
        EXPECT_EQ(std::string_view(path), expected);
    }
}

TEST(JoinPath, RefusesWhatDoesNotFitOrHoldsANul)
{
    const std::string folder(PATH_MAX - 3, 'd');
    char path[PATH_MAX];
    // PATH_MAX - 3 'd's, then '/' and "n", make PATH_MAX - 1 characters; the NUL takes the last
    // byte.
    EXPECT_TRUE(join_path(folder, "n", path)) << "just fits, with the slash and the final NUL";
    EXPECT_EQ(std::string_view(path).size(), PATH_MAX - 1u);
    EXPECT_FALSE(join_path(folder, "nn", path));
    // The folder's own final '/' is not doubled, so the result is still one byte too long.
    EXPECT_FALSE(join_path(folder + "/", "nn", path));
    // The sv literals keep the embedded NUL within the length, which is what join_path must
    // refuse.
    EXPECT_FALSE(join_path("/mnt\0/x"sv, "c", path));
    EXPECT_FALSE(join_path("/mnt", "c\0d"sv, path));
}

}  // namespace
}  // namespace codepages
