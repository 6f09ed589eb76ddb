// Stripping the launcher's "-kvx_" options from the command line.
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One command line together with the argv, flags, debug string and override expected after
// stripping.
struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;
    int debug, test;
    const char *debug_str;
    const char *exe; // the override after stripping (starts as "/earlier")
};

// The rows show that options are applied left to right. "-kvx_debug=VALUE" sets the string and
// clears the flag, so the last of "-kvx_debug" and "-kvx_debug=find" decides the flag. "-kvx_exe="
// with no value empties both the override and the debug string. Matching is case-sensitive and
// needs a single leading '-'.
TEST(StripOptions, RemovesLauncherOptionsAndAppliesThemInOrder) {
    const Case cases[] = {
        {{"prog", "-kvx_debug=find", "-kvx_debug", "a"}, {"prog", "a"}, 1, 0, "find", "/earlier"},
        {{"prog", "-kvx_debug", "-kvx_debug=find"}, {"prog"}, 0, 0, "find", "/earlier"},
        {{"prog", "-kvx_debug=arch", "-kvx_debug=find"}, {"prog"}, 0, 0, "find", "/earlier"},
        {{"prog", "-kvx_exe="}, {"prog"}, 0, 0, "", ""},
        {{"prog", "-kvx_exe=/x/app", "-kvx_exe="}, {"prog"}, 0, 0, "", ""},
        {{"prog", "-kvx_exe=/x/app"}, {"prog"}, 0, 0, "", "/x/app"},
        // after the script's own arguments: still removed, still effective
        {{"prog", "s.pl", "arg1", "-kvx_test", "arg2", "-kvx_exe=/y"}, {"prog", "s.pl", "arg1", "arg2"}, 0, 1,
         "", "/y"},
        // prefix tests: longer words count; "-kvx_exe" without "=" and other
        // "-kvx_" words are dropped with no effect
        {{"prog", "-kvx_debugger", "-kvx_testing", "-kvx_exe", "-kvx_other"}, {"prog"}, 1, 1, "", "/earlier"},
        {{"prog", "-kvx", "--kvx_debug", "x-kvx_test", "-KVX_debug"},
         {"prog", "-kvx", "--kvx_debug", "x-kvx_test", "-KVX_debug"}, 0, 0, "", "/earlier"},
        {{"prog"}, {"prog"}, 0, 0, "", "/earlier"},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (auto &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        kvx_debug = 0;
        kvx_test = 0;
        // "stale" must always end up replaced. Rows without "-kvx_debug=" expect "", so the call
        // resets the string itself.
        std::strcpy(kvx_debug_str, "stale");
        char exe[1024] = "/earlier";
        std::vector<std::string> storage = c.args;
        std::vector<char *> argv;
        // The argv pointers point into storage, which outlives the call. The function only moves
        // pointers around.
        for (auto &a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(c.args.size());

        kvx_strip_launcher_options(&argc, argv.data(), exe, sizeof exe);

        ASSERT_EQ(argc, static_cast<int>(c.kept.size()));
        for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.kept[i]);
        // The array must stay null-terminated at the new argc.
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(kvx_debug, c.debug);
        EXPECT_EQ(kvx_test, c.test);
        EXPECT_STREQ(kvx_debug_str, c.debug_str);
        EXPECT_STREQ(exe, c.exe);
    }
    // The globals are restored so that later tests start from zero.
    kvx_debug = kvx_test = 0;
    kvx_debug_str[0] = '\0';
}

// A category matches anywhere inside the debug string, so "research" counts as "arch".
TEST(DebugCategories, AreFoundAsSubstrings) {
    std::strcpy(kvx_debug_str, "research");
    EXPECT_TRUE(kvx_debug_category("arch"));
    EXPECT_FALSE(kvx_debug_category("find"));
    std::strcpy(kvx_debug_str, "findarch");
    EXPECT_TRUE(kvx_debug_category("arch"));
    EXPECT_TRUE(kvx_debug_category("find"));
    kvx_debug_str[0] = '\0';
}

} // namespace
