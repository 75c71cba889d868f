/*
 * Tests the text parsers behind WSL detection and the host's code pages, each fed text in memory:
 * a kernel release string, a registration whose first line says whether it is on, wsl.conf
 * sections read for the automount root and the interop switch, and reg.exe listings of the
 * code-page key. The wsl.conf cases share a pattern: for both the root and enabled, the first
 * assignment in the right section wins. Later ones are ignored. Section and key names match in any
 * case. automount_root_in writes into a span the caller supplies, and an empty result means no
 * usable root.
 */
#include "wsl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace codepages {
namespace {

using namespace std::literals;

// A release counts when it carries the vendor's word in either capitalisation. Distribution and
// cloud kernels without that word, and empty text, do not.
TEST(NamesWslKernel, KnowsWslKernelsFromOthers)
{
    EXPECT_TRUE(names_wsl_kernel("5.15.133.1-microsoft-standard-WSL2\n"));
    EXPECT_TRUE(names_wsl_kernel("4.4.0-19041-Microsoft\n"));
    EXPECT_FALSE(names_wsl_kernel("6.1.0-28-amd64\n"));
    EXPECT_FALSE(names_wsl_kernel("5.15.0-1034-azure\n"));
    EXPECT_FALSE(names_wsl_kernel(""));
}

// Only a first line that is exactly "enabled" counts. A trailing newline is optional, longer words
// fail, and "enabled" on a later line is ignored.
TEST(RegistrationEnabled, ReadsTheFirstLineOnly)
{
    EXPECT_TRUE(registration_enabled("enabled\ninterpreter /init\nflags: PF\noffset 0\nmagic 4d5a\n"));
    EXPECT_TRUE(registration_enabled("enabled"));
    EXPECT_FALSE(registration_enabled("disabled\ninterpreter /init\nflags: PF\noffset 0\nmagic 4d5a\n"));
    EXPECT_FALSE(registration_enabled("interpreter /init\nenabled\n"));
    EXPECT_FALSE(registration_enabled("enabledx\n"));
    EXPECT_FALSE(registration_enabled(""));
}

// what names the case in test output, conf is the input text and root the expected result, where
// an empty root means none was taken.
struct ConfCase {
    const char* what;
    std::string_view conf;
    std::string_view root;
};

// googletest finds this overload by argument-dependent lookup and prints it in place of the
// parameter's bytes.
void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.what; }

class AutomountRootIn : public testing::TestWithParam<ConfCase> {};

TEST_P(AutomountRootIn, FindsTheRootAsWslReadsIt)
{
    // 64 bytes hold every expected root below. The last case's root is 72 bytes, 70 digits and two
    // slashes, so it must come back empty.
    char buffer[64];
    EXPECT_EQ(automount_root_in(GetParam().conf, buffer), GetParam().root);
}

// The root is taken from the first [automount] key, and no later section changes it. Blanks after
// an unquoted value are trimmed, while a blank before an empty quoted part is kept. A bare "root
// =" still stops the search and yields "". A line with an unclosed quote is skipped as though
// absent.
INSTANTIATE_TEST_SUITE_P(WslConf, AutomountRootIn, testing::Values(
    ConfCase{"none", "", ""},
    ConfCase{"plain", "[automount]\nroot = /windir/\n", "/windir/"},
    ConfCase{"among others, CR LF", "[boot]\r\nsystemd=true\r\n\r\n[automount]\r\nenabled=true\r\nroot=/w/\r\noptions=\"metadata\"\r\n", "/w/"},
    ConfCase{"quoted", "[automount]\nroot = \"/windir\"\n", "/windir"},
    ConfCase{"the first one counts", "[automount]\nroot=/a/\nroot=/b/\n", "/a/"},
    ConfCase{"the first one counts, in another [automount]", "[automount]\nroot=/a/\n[boot]\n[automount]\nroot=/b/\n", "/a/"},
    ConfCase{"in another section", "[interop]\nroot=/a/\n[automount]\nenabled=true\n", ""},
    ConfCase{"before any section", "root=/a/\n[automount]\n", ""},
    ConfCase{"after its section ends", "[automount]\nroot=/a/\n[network]\nroot=/b/\n", "/a/"},
    ConfCase{"only in its section", "[automount]\nenabled=true\n[network]\nroot=/b/\n", ""},
    ConfCase{"comments", "[automount]\n# root=/a/\n; root=/b/\nroot=/c/\n", "/c/"},
    ConfCase{"another key that starts alike", "[automount]\nrootfs=/a/\n", ""},
    ConfCase{"names in any case", "[AutoMount]\nROOT = /windir/\n", "/windir/"},
    ConfCase{"a comment after the header", "[automount] # drives\nroot = /windir/\n", "/windir/"},
    ConfCase{"not a header with more after it", "[automount] x\nroot = /windir/\n", ""},
    ConfCase{"a comment after the value", "[automount]\nroot = /windir/ # drives\n", "/windir/"},
    ConfCase{"a comment right after the value", "[automount]\nroot = /windir/#drives\n", "/windir/"},
    ConfCase{"quotes keep blanks and #", "[automount]\nroot = \"/win dir/#1 \" # drives\n", "/win dir/#1 "},
    ConfCase{"blanks within a value", "[automount]\nroot = /win dir/  \t\n", "/win dir/"},
    ConfCase{"part of a value quoted", "[automount]\nroot = /win\" \"dir/\n", "/win dir/"},
    ConfCase{"a blank before an empty quoted part stays", "[automount]\nroot = /a/ \"\"\n", "/a/ "},
    ConfCase{"escapes", "[automount]\nroot = \"/a\\\"b\\\\c/\"\n", "/a\"b\\c/"},
    ConfCase{"other backslashes stay", "[automount]\nroot = /a\\b/\n", "/a\\b/"},
    ConfCase{"an unclosed quote is skipped", "[automount]\nroot = \"/a/\nroot = /b/\n", "/b/"},
    ConfCase{"an empty value counts", "[automount]\nroot =\nroot = /b/\n", ""},
    ConfCase{"too long for the buffer", "[automount]\nroot = /0123456789012345678901234567890123456789012345678901234567890123456789/\n", ""}));

// The root is 32 bytes: a slash, 30 letters and a slash. A 32-byte span takes it with no room left
// for a terminator, and a 31-byte span must refuse it.
TEST(AutomountRootIn, TakesAValueThatFillsTheBufferAndRefusesOneByteMore)
{
    // Buffers of their own size on the heap, where the sanitizers see a
    // write one byte past the end.
    const std::string root = "/" + std::string(30, 'w') + "/";
    const std::string conf = "[automount]\nroot = " + root + "\n";
    // Each buffer is allocated at exactly the size passed, so any write past the span falls
    // outside the allocation.
    auto exact = std::make_unique<char[]>(root.size());
    EXPECT_EQ(automount_root_in(conf, {exact.get(), root.size()}), root);
    auto short_by_one = std::make_unique<char[]>(root.size() - 1);
    EXPECT_EQ(automount_root_in(conf, {short_by_one.get(), root.size() - 1}), "");
}

TEST(AutomountRootIn, ReadsNoBackslashEscapePastTheEndOfTheText)
{
    // The text ends in a backslash, and the byte after it in memory is a
    // double quote, which an escape must not take.
    const std::string whole = "[automount]\nroot = /a\\\"";
    // The view drops the final quote, so the text seen ends in a backslash, and that backslash
    // stays in the value as a plain byte.
    const std::string_view conf(whole.data(), whole.size() - 1);
    char buffer[64];
    EXPECT_EQ(automount_root_in(conf, buffer), "/a\\");
}

// Only "false" in any case, or a lone "0", turns interop off. Anything else is ignored and leaves
// it on, including "no", "00", "falsey" and an empty value. So does a missing key or section, or a
// header followed by other text.
TEST(InteropEnabledIn, ReadsEnabledOfInteropAsWslReadsABoolean)
{
    // wsl.conf | interop on
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"[interop]\nenabled=false\n", false},
        {"[interop]\nenabled = False\n", false},
        {"[Interop]\r\nEnabled=FALSE\r\n", false},
        {"[interop]\nenabled=0\n", false},
        {"[interop]\nenabled = \"false\" # no Windows\n", false},
        {"[boot]\nsystemd=true\n[interop]\nappendWindowsPath=false\nenabled=false\n", false},
        {"[interop]\nenabled=true\n", true},
        {"[interop]\nenabled=TRUE\n", true},
        {"[interop]\nenabled=1\n", true},
        {"[interop]\nenabled=maybe\n", true},
        {"[interop]\nenabled=no\n", true},
        {"[interop]\nenabled=00\n", true},
        {"[interop]\nenabled=falsey\n", true},
        {"[interop]\nenabled=\n", true},
        {"[interop]\nappendWindowsPath=false\n", true},
        {"[network]\nenabled=false\n", true},
        {"[automount]\nenabled=false\n", true},
        {"enabled=false\n[interop]\n", true},
        {"[interop]\nenabled=true\nenabled=false\n", true},
        {"[interop]\nenabled=false\nenabled=true\n", false},
        {"[interop]\n# enabled=false\n", true},
        {"[interop] x\nenabled=false\n", true},
    };
    // Each case is traced so that a failing expectation shows which conf text it came from.
    for (const auto& [conf, on] : cases) {
        SCOPED_TRACE(conf);
        EXPECT_EQ(interop_enabled_in(conf), on);
    }
}

// What Windows' reg.exe prints for the key, cut short: a blank line, the
// key, then each value as four spaces, name, four spaces, type, four spaces,
// data, lines ending in CR LF.
std::string listing(std::string_view values)
{
    std::string text = "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage\r\n"
                       "    10000    REG_SZ    c_10000.nls\r\n"
                       "    1250    REG_SZ    c_1250.NLS\r\n";
    // The values go between the c_1250 line and MACCP. The parser must therefore pass over other
    // names and the trailing subkey header.
    text += values;
    text += "    MACCP    REG_SZ    10007\r\n\r\n"
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage\\EUDCCodeRange\r\n";
    return text;
}

TEST(HostCodePagesIn, TakesAcpAndOemcp)
{
    CodePages pages{};
    ASSERT_TRUE(host_code_pages_in(listing("    ACP    REG_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"), pages));
    EXPECT_EQ(pages, (CodePages{1251, 866}));
    ASSERT_TRUE(host_code_pages_in(listing("    OEMCP    REG_SZ    65001\r\n    ACP    REG_SZ    65001\r\n"), pages));
    EXPECT_EQ(pages, (CodePages{65001, 65001}));
    // Tabs or single spaces may separate the fields, lines may end in LF alone, and the last line
    // needs no ending.
    ASSERT_TRUE(host_code_pages_in("ACP\tREG_SZ\t932\nOEMCP REG_SZ 932", pages));
    EXPECT_EQ(pages, (CodePages{932, 932}));
    // 1 and 65535 bound the accepted range.
    ASSERT_TRUE(host_code_pages_in(listing("    ACP    REG_SZ    1\r\n    OEMCP    REG_SZ    65535\r\n"), pages));
    EXPECT_EQ(pages, (CodePages{1, 65535}));
}

// Only the first REG_SZ entry of each name is taken.
TEST(HostCodePagesIn, TakesTheFirstOfEachAndOnlyAsText)
{
    CodePages pages{};
    ASSERT_TRUE(host_code_pages_in(listing("    ACP    REG_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"
                                           "    ACP    REG_SZ    1250\r\n    OEMCP    REG_SZ    852\r\n"),
                                   pages));
    EXPECT_EQ(pages, (CodePages{1251, 866}));
    // A value of another type is no code page, and what follows is looked at.
    ASSERT_TRUE(host_code_pages_in(listing("    ACP    REG_EXPAND_SZ    1250\r\n    OEMCP    REG_DWORD    852\r\n"
                                           "    ACP    REG_SZ    1257\r\n    OEMCP    REG_SZ    775\r\n"),
                                   pages));
    // Entries of other types are skipped rather than refused, so the later REG_SZ pair supplies
    // both pages.
    EXPECT_EQ(pages, (CodePages{1257, 775}));
}

// Refused: a missing name, 0, values over 65535, leading zeros, a sign, trailing or embedded
// characters, an empty value, a non-REG_SZ type, a lowercase name and a longer name. 4294968547
// would wrap to 1251 in 32 bits.
TEST(HostCodePagesIn, RefusesListingsWithoutBothUsableValues)
{
    for (const std::string& text : {
             std::string(), "garbage\r\n\x01\xff"s, listing(""),
             listing("    ACP    REG_SZ    1251\r\n"), listing("    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    0\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    70000\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    65536\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    1251\r\n    OEMCP    REG_SZ    65536\r\n"),
             listing("    ACP    REG_SZ    1251\r\n    OEMCP    REG_SZ    99999999999\r\n"),
             listing("    ACP    REG_SZ    4294968547\r\n    OEMCP    REG_SZ    866\r\n"),  // 2^32 + 1251
             listing("    ACP    REG_SZ    0001251\r\n    OEMCP    REG_SZ    866\r\n"),
             // The first ACP counts, unusable or not.
             listing("    ACP    REG_SZ    0\r\n    ACP    REG_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    -1251\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    1251x\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    \r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    12 51\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_DWORD    0x4e3\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_DWORD    1251\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_EXPAND_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACP    REG_SZ    1251\r\n    OEMCP    REG_MULTI_SZ    866\r\n"),
             listing("    acp    REG_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"),
             listing("    ACPX    REG_SZ    1251\r\n    OEMCP    REG_SZ    866\r\n"),
         }) {
        SCOPED_TRACE(text);
        // The sentinel {7, 7} shows that a refused listing writes neither page, not even one that
        // parsed before the failure.
        CodePages pages{7, 7};
        EXPECT_FALSE(host_code_pages_in(text, pages));
        EXPECT_EQ(pages, (CodePages{7, 7})) << "changed on failure";
    }
}

}  // namespace
}  // namespace codepages
