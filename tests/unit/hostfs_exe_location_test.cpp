// Finding the executable from argv[0] and PATH.
#include "hostfs/exe_location.h"
#include "tests/support/process.h"
#include "tests/unit/hostfs_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// T/cwd is the current directory during a test; T holds the PATH entries.
class ExeLocation : public ::testing::Test {
protected:
    // Builds the tree of PATH directories and executables, then moves into T/cwd; the old
    // directory and PATH are kept for TearDown.
    void SetUp() override {
        root_ = kvxtest::make_temp_dir("exeloc");
        for (const char *d : {"cwd/bin", "usr_bin", "opt_x_bin", "d1/dirapp", "d2"})
            fs::create_directories(root_ + "/" + d);
        for (const char *f : {"opt_x_bin/app", "usr_bin/both", "opt_x_bin/both", "cwd/both",
                              "cwd/here", "cwd/bin/rel", "d2/dirapp"})
            kvxtest::write_file(root_ + "/" + f, "", 0755);
        old_cwd_ = fs::current_path();
        fs::current_path(root_ + "/cwd");
        char buf[1024];
        // Both cwd_ and root_ are taken from getcwd, so expected paths have the same form as the
        // ones the lookup builds from the current directory.
        cwd_ = getcwd(buf, sizeof buf);
        root_ = fs::path(cwd_).parent_path();
        if (const char *p = std::getenv("PATH")) old_path_ = p;
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        if (old_path_) setenv("PATH", old_path_->c_str(), 1);
        else unsetenv("PATH");
        kvxtest::remove_tree(root_);
    }
    // "{T}" stands for the fixture root, "{C}" for the current directory.
    std::string expand(std::string s) const {
        // Replaces every occurrence of each key, not only the first.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", root_}, {"{C}", cwd_}})
            for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
        return s;
    }

    std::string root_, cwd_, old_cwd_;
    std::optional<std::string> old_path_;
};

struct Case {
    const char *argv0;
    const char *path; // null: PATH unset
    const char *expected;
};

// An argv0 starting with '/' or '\' comes back unchanged; one holding a separator gets the current
// directory put in front without being tidied; a bare name is looked up in PATH, split at ':' or
// ';', the first hit wins, empty entries are skipped, "." becomes the current directory, a
// relative entry stays relative, a directory counts as a hit, and the current directory is tried
// last; a name found nowhere becomes "./name".
TEST_F(ExeLocation, ResolvesArgv0LikeAShell) {
    const Case cases[] = {
        {"/usr/local/bin/app", "{T}/usr_bin", "/usr/local/bin/app"},
        {"\\x\\app", "{T}/usr_bin", "\\x\\app"},
        {"./app", "{T}/usr_bin", "{C}/app"},
        {"././app", "{T}/usr_bin", "{C}/./app"},
        {"../bin/app", "{T}/usr_bin", "{C}/../bin/app"},
        {"sub\\app", "{T}/usr_bin", "{C}/sub\\app"},
        {"app", "{T}/usr_bin:{T}/opt_x_bin", "{T}/opt_x_bin/app"},     // later entry
        {"both", "{T}/usr_bin:{T}/opt_x_bin", "{T}/usr_bin/both"},     // first entry wins
        {"app", "{T}/usr_bin;{T}/opt_x_bin", "{T}/opt_x_bin/app"},     // ';' separates too
        {"both", "::{T}/opt_x_bin", "{T}/opt_x_bin/both"},             // "" is not "."
        {"here", ".:{T}/usr_bin", "{C}/here"},                        // "." made absolute
        {"here", "{T}/usr_bin", "{C}/here"},                          // "." searched last
        {"rel", "bin", "bin/rel"},                                    // relative entry kept
        {"nowhere", "{T}/usr_bin", "./nowhere"},
        {"dirapp", "{T}/d1:{T}/d2", "{T}/d1/dirapp"},                 // a directory matches
        {"here", nullptr, "{C}/here"},
        {"nowhere", nullptr, "./nowhere"},
    };
    for (const Case &c : cases) {
        if (c.path) setenv("PATH", expand(c.path).c_str(), 1);
        else unsetenv("PATH");
        char dst[1024];
        SCOPED_TRACE(std::string(c.argv0) + " with PATH=" + (c.path ? c.path : "(unset)"));
        // The call returns dst itself.
        EXPECT_EQ(MyGetModuleFileName(c.argv0, dst, sizeof dst), dst);
        EXPECT_EQ(std::string(dst), expand(c.expected));
    }
}

TEST_F(ExeLocation, ResultMustFitWithItsTerminator) {
    const std::string name = "/" + std::string(30, 'a');
    char dst[64];
    std::memset(dst, '#', sizeof dst);
    // A 31-byte name fits when the size is exactly name.size() + 1, leaving room for the
    // terminator.
    ASSERT_EQ(GetUnixModuleFileName(name.c_str(), dst, name.size() + 1), dst);
    EXPECT_EQ(std::string(dst), name);

    // One byte short: the message, status 1, and dst left alone (checked at exit).
    static char guard[64];
    std::memset(guard, '#', sizeof guard);
    static size_t guard_size = name.size();
    auto r = kvxtest::run_in_child([&] {
        std::atexit([] {
            bool untouched = true;
            for (size_t i = 0; i < sizeof guard; ++i) untouched = untouched && guard[i] == '#';
            std::printf(untouched ? "untouched\n" : "written\n");
        });
        // Given exactly the name's length, with no room for the terminator, the call prints the
        // internal error and exits with status 1, so the return below is never reached.
        GetUnixModuleFileName(name.c_str(), guard, static_cast<unsigned>(guard_size));
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Internal error at [file vorla, line 164]\nuntouched\n");
}

// The result is cut at the last '/' when there is one, otherwise at the last '\', so "/app" leaves
// an empty string; a relative argv0 is first made absolute against the current directory. The
// returned pointer points at the terminator.
TEST_F(ExeLocation, ProgramDirCutsAtLastSeparator) {
    struct {
        const char *argv0, *dir;
    } cases[] = {
        {"/app", ""},
        {"/a/b\\c", "/a"},       // '/' wins over a later '\'
        {"\\a\\b", "\\a"},       // no '/': cut at the last '\'
        {"./x/app", "{C}/x"},
    };
    for (auto &c : cases) {
        char dst[1024];
        SCOPED_TRACE(c.argv0);
        char *end = GetProgramDir(c.argv0, dst, sizeof dst);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(std::string(dst), expand(c.dir));
    }
}

TEST_F(ExeLocation, FileExistsForAnyKindButNotDanglingLinks) {
    ASSERT_EQ(symlink("missing-target", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/d2").c_str(), (root_ + "/dirlink").c_str()), 0);
    // Links are followed: a directory, a file and a link to a directory all count, while a
    // dangling link counts as missing.
    EXPECT_EQ(FileExists((root_ + "/d1").c_str()), 1);
    EXPECT_EQ(FileExists((root_ + "/d2/dirapp").c_str()), 1);
    EXPECT_EQ(FileExists((root_ + "/dirlink").c_str()), 1);
    EXPECT_EQ(FileExists((root_ + "/dangling").c_str()), 0);
    EXPECT_EQ(FileExists((root_ + "/nothing").c_str()), 0);
}

} // namespace
