// Naming and creating the work directory. The path is cached once per
// process, so every case runs in a child process.
#include "hostfs/workdir.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"
#include "tests/support/process.h"
#include "tests/unit/hostfs_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One environment setup. A null field is unset and a non-null field is set, even when it is empty.
struct EnvCase {
    const char *kvxdir, *temp, *tmp; // null: unset
    const char *base;                // expected base of "<base>/kvxtmp-PID"
};

// The rows show the order of precedence: KVXDIR, then TEMP, then TMP, then "/tmp". The first
// variable that is set wins even when it is empty, so KVXDIR="" gives "/kvxtmp-<pid>".
TEST(WorkDirName, BaseFromKvxdirTempTmpThenTmp) {
    const EnvCase cases[] = {
        {"/data/run", "/var/tmp", "/x", "/data/run"},
        {nullptr, "/var/tmp", "/x", "/var/tmp"},
        {nullptr, nullptr, "/x", "/x"},
        {"", "/var/tmp", nullptr, ""},           // set but empty counts as set
        {nullptr, "", "/x", ""},
        {nullptr, nullptr, "/tmp/", "/tmp/"},    // trailing slash kept
        {nullptr, nullptr, nullptr, "/tmp"},     // /tmp exists here
    };
    for (const EnvCase &c : cases) {
        // GetTempDir caches its name for the whole process, so each row runs in a fresh child. The
        // child's pid, returned as r.pid, is part of the expected name.
        auto r = kvxtest::run_in_child([&] {
            const char *names[] = {"KVXDIR", "TEMP", "TMP"};
            const char *values[] = {c.kvxdir, c.temp, c.tmp};
            for (int i = 0; i < 3; ++i) {
                // Overwrite is 1 so that a value inherited from the parent's environment is
                // replaced.
                if (values[i]) setenv(names[i], values[i], 1);
                else unsetenv(names[i]);
            }
            // No newline is printed, because r.out is compared exactly with the expected name.
            std::printf("%s", GetTempDir());
            return 0;
        });
        EXPECT_EQ(r.out, std::string(c.base) + "/kvxtmp-" + std::to_string(r.pid))
            << "KVXDIR=" << (c.kvxdir ? c.kvxdir : "(unset)") << " TEMP=" << (c.temp ? c.temp : "(unset)")
            << " TMP=" << (c.tmp ? c.tmp : "(unset)");
    }
}

// The second call, made after KVXDIR has changed, must return the same pointer, which shows the
// name is cached. Only one debug line may appear, and mygetpid must agree with getpid.
TEST(WorkDirName, NamedOnceWithOneDebugLine) {
    auto r = kvxtest::run_in_child([] {
        setenv("KVXDIR", "/data/run", 1);
        kvx_debug = 1;
        const char *first = GetTempDir();
        setenv("KVXDIR", "/elsewhere", 1);
        return GetTempDir() == first && mygetpid() == getpid() ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GetTempDir: returning /data/run/kvxtmp-" + std::to_string(r.pid) + "\n");
}

// Each test gets a fresh base directory, which is removed afterwards. Children create their work
// directories beneath it.
class WorkDir : public ::testing::Test {
protected:
    void SetUp() override { base_ = kvxtest::make_temp_dir("workdir"); }
    void TearDown() override { kvxtest::remove_tree(base_); }
    std::string base_;
};

// The name GetTempDir is expected to return when KVXDIR is set to base.
std::string pid_dir(const std::string &base, pid_t pid) {
    return base + "/kvxtmp-" + std::to_string(pid);
}

TEST_F(WorkDir, CreatedOnceWithMode0700AndOwnedOnlyByItsCreator) {
    auto r = kvxtest::run_in_child([&] {
        setenv("KVXDIR", base_.c_str(), 1);
        // With umask 022, a directory made with mode 0777 would show 755. The expected 700 shows
        // that the mode does not come from the umask default.
        umask(022);
        kvx_debug = 1;
        // The first call creates the directory and returns 0. The second call finds it already
        // made and returns 1, with no second mkdir debug line.
        int first = MakeTempDir();
        int second = MakeTempDir();
        struct stat st;
        if (stat(GetTempDir(), &st) != 0) return 10;
        std::printf("%d %d %o %d %d\n", first, second, st.st_mode & 0777, work_dir_created,
                    kvx_work_dir_owned());
        // The output is flushed before fork, so buffered text is not written a second time when
        // the forked child exits.
        std::fflush(stdout);
        // A forked child shares the flag but does not own the directory.
        pid_t child = fork();
        // The forked child's verdict becomes the outer child's exit status through waitpid, and
        // then r.status.
        if (child == 0) _exit(kvx_work_dir_owned() == 0 && work_dir_created == 1 ? 0 : 1);
        int st2 = 0;
        waitpid(child, &st2, 0);
        return WIFEXITED(st2) ? WEXITSTATUS(st2) : 3;
    });
    const std::string w = pid_dir(base_, r.pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GetTempDir: returning " + w + "\nVORLA_Init: mkdir " + w + "\n0 1 700 1 1\n");
}

TEST_F(WorkDir, FailedCreationStillSetsTheFlagButIsNotOwned) {
    auto r = kvxtest::run_in_child([&] {
        // The parent directory does not exist, so mkdir fails. The output must be -1 for the
        // result, 1 for the created flag and 0 for ownership.
        setenv("KVXDIR", (base_ + "/missing").c_str(), 1);
        const int made = MakeTempDir();
        std::printf("%d %d %d", made, work_dir_created, kvx_work_dir_owned());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 1 0");
}

// Whatever holds the name already (anyone's file, directory or link) is left
// alone, and another name beside it is used.
TEST_F(WorkDir, TakenNameIsNeverUsedAndAnotherIsChosen) {
    // This directory, with mode 0750, is a symlink target in one kind. Afterwards it must still be
    // empty and keep its mode.
    const std::string outside = base_ + "/outside";
    fs::create_directories(outside);
    chmod(outside.c_str(), 0750);
    enum Kind { Directory, File, LinkToDir, DanglingLink, TwoTaken };
    for (Kind kind : {Directory, File, LinkToDir, DanglingLink, TwoTaken}) {
        auto r = kvxtest::run_in_child([&] {
            setenv("KVXDIR", base_.c_str(), 1);
            // In the child, getpid() equals the r.pid that the parent uses later, so both sides
            // build the same taken name.
            const std::string taken = pid_dir(base_, getpid());
            switch (kind) {
            case Directory:
                fs::create_directories(taken);
                kvxtest::write_file(taken + "/keep", "x");
                break;
            case File: kvxtest::write_file(taken, "x"); break;
            case LinkToDir: fs::create_directory_symlink(outside, taken); break;
            case DanglingLink: fs::create_symlink(base_ + "/nothing", taken); break;
            case TwoTaken:
                fs::create_directories(taken);
                fs::create_directories(taken + "-1");
                break;
            }
            // The argument vector holds a copy made before creation.
            std::strcpy(temp_dir_copy, GetTempDir());
            int made = MakeTempDir();
            std::printf("%d %s %s %d", made, GetTempDir(), temp_dir_copy, kvx_work_dir_owned());
            return 0;
        });
        SCOPED_TRACE(kind);
        const std::string taken = pid_dir(base_, r.pid);
        // One taken name gives the suffix "-1". When "-1" is taken too, the suffix is "-2".
        const std::string chosen = taken + (kind == TwoTaken ? "-2" : "-1");
        EXPECT_EQ(r.out, "0 " + chosen + " " + chosen + " 1");
        // symlink_status is used so that a symlink to a directory would not pass. The chosen name
        // must be a real directory.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(chosen)));
        EXPECT_TRUE(fs::is_empty(chosen));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0750));
        if (kind == Directory) {
            EXPECT_TRUE(fs::exists(taken + "/keep"));
        }
        if (kind == DanglingLink) {
            // Creating the work directory must not create the target of the dangling link.
            EXPECT_FALSE(fs::exists(base_ + "/nothing"));
        }
        // Everything is removed after each kind so that nothing carries over into the next kind.
        fs::remove_all(chosen);
        fs::remove_all(taken);
        fs::remove_all(taken + "-1");
    }
}

TEST_F(WorkDir, TkDirCreatesTheWorkDirectoryFirst) {
    auto r = kvxtest::run_in_child([&] {
        setenv("KVXDIR", base_.c_str(), 1);
        kvx_debug = 1;
        // GetTempDir is called first so that its debug line comes before the mkdir lines.
        // MakeTkDir then creates W and W/Tk, and a second call returns 1.
        GetTempDir();
        int first = MakeTkDir();
        int second = MakeTkDir();
        std::printf("%d %d %d\n", first, second, fs::is_directory(std::string(GetTempDir()) + "/Tk") ? 1 : 0);
        return 0;
    });
    const std::string w = pid_dir(base_, r.pid);
    EXPECT_EQ(r.out, "GetTempDir: returning " + w + "\nVORLA_Init: mkdir " + w + "\nVORLA_Init: mkdir " + w +
                         "/Tk\n0 1 1\n");
}

// Each row gives either a suffix appended to W or a path under base that is not below W. It also
// gives the expected result and the directory that must exist afterwards.
TEST_F(WorkDir, MakePathCreatesOnlyLevelsBelowTheWorkDirectory) {
    struct {
        const char *below; // appended to W ("" is W itself)
        const char *outside; // or a path not below W
        int result;
        const char *expect_dir; // below W, "" for W only
    } cases[] = {
        {"", nullptr, -1, ""},                 // W exists already: only it is tried
        {"/auto/Foo", nullptr, 0, "/auto/Foo"},
        {"/a/b/", nullptr, 0, "/a/b"},          // no second '/' appended
        {"/c\\d", nullptr, 0, "/c/d"},          // '\' between levels is '/'
        {nullptr, "/outside-w/x", -1, nullptr}, // refused: nothing created
        {"x/y", nullptr, -1, nullptr},          // W followed by more name: not below W
    };
    for (auto &c : cases) {
        auto r = kvxtest::run_in_child([&] {
            setenv("KVXDIR", base_.c_str(), 1);
            // The argument is built from GetTempDir in the child, so it names that child's own
            // work directory.
            const std::string arg = c.below ? GetTempDir() + std::string(c.below) : base_ + c.outside;
            return MakePath(arg.c_str()) == c.result ? 0 : 1;
        });
        SCOPED_TRACE(c.below ? c.below : c.outside);
        EXPECT_EQ(r.status, 0);
        const std::string w = pid_dir(base_, r.pid);
        if (c.expect_dir) {
            EXPECT_TRUE(fs::is_directory(w + c.expect_dir));
        }
        if (c.outside) {
            EXPECT_FALSE(fs::exists(base_ + "/outside-w"));
        }
        // For rows that fail below W, nothing may be created. For example, "x/y" would have meant
        // "kvxtmp-<pid>x/y".
        if (c.below && !c.expect_dir) {
            EXPECT_FALSE(fs::exists(w + c.below));
        }
        // W is removed after every row, because the next row's child has a different pid and makes
        // its own W.
        fs::remove_all(w);
    }
}

} // namespace
