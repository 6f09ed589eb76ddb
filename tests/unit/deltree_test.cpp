// Recursive deletion of the work directory tree.
#include "launcher/vorla.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root, removed with everything left in it afterwards.
class Deltree : public ::testing::Test {
protected:
    void SetUp() override { root_ = kvxtest::make_temp_dir("deltree"); }
    void TearDown() override { kvxtest::remove_tree(root_); }
    std::string root_;
};

// Returns the permission bits of path, following links, or 0 when stat fails.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tree mixes read-only files, a read-only directory, a path deeper than 1024 bytes and three
// kinds of link; all of it must go while the targets outside keep their contents and modes.
TEST_F(Deltree, RemovesTheWholeTreeButNothingALinkPointsTo) {
    const std::string w = root_ + "/w";
    const std::string outside = root_ + "/outside";
    kvxtest::write_file(outside + "/kept.txt", "data", 0444);
    chmod(outside.c_str(), 0755);
    kvxtest::write_file(root_ + "/outside-file", "x", 0600);

    kvxtest::write_file(w + "/auto/Foo/Foo.so", "so", 0555);
    kvxtest::write_file(w + "/readonly.txt", "ro", 0400);
    kvxtest::write_file(w + "/new/deeper/file", "x");
    // A long path: past 1024 bytes below the top directory.
    std::string deep = w;
    // Twelve components of 101 bytes each, slash included, add 1212 bytes below w.
    for (int i = 0; i < 12; ++i) deep += "/" + std::string(100, 'd');
    fs::create_directories(deep);
    kvxtest::write_file(deep + "/leaf", "x");
    // Links to a directory and a file outside, and a dangling one.
    fs::create_directory_symlink(outside, w + "/dirlink");
    fs::create_symlink(root_ + "/outside-file", w + "/new/filelink");
    fs::create_symlink(root_ + "/nothing", w + "/dangling");
    // A subdirectory the program made read-only.
    kvxtest::write_file(w + "/locked/inner", "x");
    // With mode 0500 the entries of locked cannot be removed until its write permission comes
    // back.
    chmod((w + "/locked").c_str(), 0500);

    EXPECT_EQ(deltree(w.c_str()), 0);
    EXPECT_FALSE(kvxtest::path_exists(w));
    EXPECT_EQ(kvxtest::read_file(outside + "/kept.txt"), "data");
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside + "/kept.txt"), 0444u);
    EXPECT_EQ(mode_of(root_ + "/outside-file"), 0600u);
}

// A null or empty path returns -1; a missing directory also returns -1 and prints the opendir
// error on stderr.
TEST_F(Deltree, RefusesMissingOrEmptyPaths) {
    EXPECT_EQ(deltree(nullptr), -1);
    EXPECT_EQ(deltree(""), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(deltree((root_ + "/missing").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "opendir: No such file or directory\n");
}

} // namespace
