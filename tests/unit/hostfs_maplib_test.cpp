// Mapping system Perl library paths beside the program, and strlwr.
#include "hostfs/maplib.h"
#include "launcher/vorla.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Each row sets the module path, maps one library path and checks the result. The rows show how
// the base is chosen: it is the module's directory, with one trailing directory named exactly
// "bin" dropped. For example, "/opt/app/bin/prog" gives the base "/opt/app", so
// "/usr/lib/perl5/5.36.0/..." becomes "/opt/app/lib/5.36.0/...". The prefix match is a plain
// string match, so "/usr/lib/perl5x/y" maps to "/opt/app/libx/y". Paths under any other prefix,
// and relative paths, come back unchanged.
TEST(Maplib, MapsTheFourPrefixesBesideTheProgram) {
    struct {
        const char *module, *path, *expected;
    } cases[] = {
        {"/opt/app/bin/prog", "/usr/lib/perl5/5.36.0/auto/POSIX/POSIX.so", "/opt/app/lib/5.36.0/auto/POSIX/POSIX.so"},
        {"/home/u/app", "/usr/local/lib/perl5/site_perl/Foo.pm", "/home/u/lib/site_perl/Foo.pm"},
        {"/opt/app/binaries/prog", "/opt/perl5/lib/x", "/opt/app/binaries/lib/x"}, // not exactly bin
        {"/opt/bin/bin/prog", "/opt/perl5/lib/x", "/opt/bin/lib/x"},               // one level only
        {"/bin/prog", "/opt/lib/perl5/x", "/lib/x"},                               // empty base
        {"/opt/app/prog", "/usr/lib/perl5", "/opt/app/lib"},
        {"/opt/app/prog", "/usr/lib/perl5x/y", "/opt/app/libx/y"},
        {"/opt/app/prog", "/usr/share/perl5/x", "/usr/share/perl5/x"},
        {"/opt/app/prog", "lib/perl5/x", "lib/perl5/x"},
    };
    for (auto &c : cases) {
        // module_path is global state that VORLA_maplib reads, so every row must set it before the
        // call.
        std::strcpy(module_path, c.module);
        SCOPED_TRACE(std::string(c.module) + " " + c.path);
        const char *r = VORLA_maplib(c.path);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.expected);
    }
    // Cleared so that later tests do not inherit the last row's module path.
    module_path[0] = '\0';
}

TEST(Maplib, WithoutSlashInModulePathTheCurrentDirectoryIsTheBase) {
    const std::string dir = kvxtest::make_temp_dir("maplib");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    char cwd[1024];
    // The expected base is taken from getcwd after changing directory, not from dir, so that both
    // sides are spelled the same way.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::strcpy(module_path, "prog");
    EXPECT_EQ(std::string(VORLA_maplib("/opt/lib/perl5/A.pm")), std::string(cwd) + "/lib/A.pm");
    module_path[0] = '\0';
    // The old directory is restored before the tree is removed, so the process never stays in a
    // deleted directory.
    std::filesystem::current_path(old);
    kvxtest::remove_tree(dir);
}

TEST(Maplib, ResultThatDoesNotFitIsRefused) {
    std::strcpy(module_path, ("/" + std::string(1000, 'a') + "/prog").c_str());
    // base (1001) + "/lib" + "/" + 17 characters is 1023: fits with its terminator.
    const std::string too_long = "/usr/lib/perl5/" + std::string(18, 'x');
    // With 18 characters the result would be 1024 characters long and would need 1025 bytes with
    // its terminator, so the call refuses it and returns null.
    EXPECT_EQ(VORLA_maplib(too_long.c_str()), nullptr);
    const std::string fits = "/usr/lib/perl5/" + std::string(17, 'x');
    const char *r = VORLA_maplib(fits.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::strlen(r), 1023u);
    module_path[0] = '\0';
}

// Only letters change. Digits, '/', '-', '.' and '_' stay as they are, and an empty string is
// accepted.
TEST(Strlwr, LowersLettersInPlace) {
    char empty[] = "";
    strlwr(empty);
    EXPECT_STREQ(empty, "");
    char mixed[] = "Foo/BAR-1.2_Baz.PM";
    strlwr(mixed);
    EXPECT_STREQ(mixed, "foo/bar-1.2_baz.pm");
}

} // namespace
