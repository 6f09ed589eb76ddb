// A packed program under a hostile environment: a work-directory base that
// is missing, unwritable, read-only or full, a name already taken by a link
// or a file, a work directory that the script removes, PATH unset or very
// long, argv[0] empty or very long. Each gets a clear message or runs as
// documented, and nothing that the process did not create is touched.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>

using namespace kvxtest;

namespace {

// Reports the work directory (the first PATH entry) and whether the
// bundled file reached it.
const char kMain[] = R"(my ($w) = split /:/, (defined $ENV{PATH} ? $ENV{PATH} : "");
print "packed\n";
print "W=$w\n";
print -e "$w/data.txt" ? "extracted\n" : "missing\n";
print "PATHLEN=", length($ENV{PATH}), "\n";
)";

class EnvironmentFaults : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("envfault");
        chmod(dir.c_str(), 0755);  // reachable by an unprivileged user too
        kvxdir = dir + "/kvx";
        mkdir(kvxdir.c_str(), 0755);
    }
    void TearDown() override {
        if (mounted) umount2(kvxdir.c_str(), MNT_DETACH);
        remove_tree(dir);
    }

    std::string program(const std::string &main = kMain, const std::string &data = "bundled\n") {
        kvx::ArchiveWriter w;
        w.add_member("BUNDLE/data.txt", data, true);
        w.add_member("main.pl", main, true);
        w.set_exec_command("main.pl");
        return pack(w, dir);
    }

    RunOptions with_kvxdir() const {
        RunOptions o;
        o.set_env["KVXDIR"] = kvxdir;
        o.timeout_seconds = 60;
        return o;
    }

    // Mounts a tmpfs at kvxdir; false when this machine does not allow it.
    bool mount_tmpfs(const char *options, unsigned long flags = 0) {
        if (::mount("tmpfs", kvxdir.c_str(), "tmpfs", flags, options) != 0) return false;
        mounted = true;
        return true;
    }

    // "ERROR: Can't create KVXDIR/kvxtmp-PID/data.txt", then status 1.
    void expect_create_error(const RunResult &r) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("ERROR: Can't create " + kvxdir + "/kvxtmp-[0-9]+/data\\.txt\n")))
            << r.out;
    }

    std::string dir, kvxdir;
    bool mounted = false;
};

TEST_F(EnvironmentFaults, MissingBaseStopsAtTheFirstExtraction) {
    const std::string prog = program();
    RunOptions o = with_kvxdir();
    o.set_env["KVXDIR"] = dir + "/absent";
    RunResult r = run({prog}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("ERROR: Can't create " + dir + "/absent/kvxtmp-[0-9]+/data\\.txt\n")))
        << r.out;
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"kvx", "prog"}));
}

TEST_F(EnvironmentFaults, UnwritableBaseStopsAtTheFirstExtraction) {
    const std::string prog = program();
    ASSERT_EQ(chmod(kvxdir.c_str(), 0555), 0);
    std::vector<std::string> argv{prog};
    if (geteuid() == 0) {
        // Permissions do not bind root: run the program as nobody.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog};
    }
    RunResult r = run(argv, with_kvxdir());
    expect_create_error(r);
    EXPECT_TRUE(dir_entries(kvxdir).empty());
}

TEST_F(EnvironmentFaults, ReadOnlyBaseStopsAtTheFirstExtraction) {
    const std::string prog = program();
    if (!mount_tmpfs("size=64k", MS_RDONLY)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    RunResult r = run({prog}, with_kvxdir());
    expect_create_error(r);
}

TEST_F(EnvironmentFaults, FullBaseReportsTheWriteAndLeavesNothing) {
    const std::string prog = program(kMain, std::string(200 * 1024, 'z'));
    if (!mount_tmpfs("size=64k")) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    RunResult r = run({prog}, with_kvxdir());
    // The pass goes on after a write error, and the script runs.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^ERROR: Can't write to " + kvxdir + "/kvxtmp-[0-9]+/data\\.txt\npacked\n")))
        << r.out;
    EXPECT_TRUE(dir_entries(kvxdir).empty());
}

// The work directory's name is taken before the program starts: the shell
// makes the link or file under its own pid and then becomes the program.
TEST_F(EnvironmentFaults, TakenNameIsNeitherUsedNorDeleted) {
    const std::string prog = program();
    const std::string target = dir + "/target";
    mkdir(target.c_str(), 0755);
    write_file(target + "/keep.txt", "keep\n");
    for (const char *make : {"ln -s \"$1\" \"$2/kvxtmp-$$\"", "echo mine > \"$2/kvxtmp-$$\""}) {
        SCOPED_TRACE(make);
        const std::string script = std::string(make) + " && exec \"$0\"";
        RunResult r = run({"/bin/sh", "-c", script, prog, target, kvxdir}, with_kvxdir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("W=" + kvxdir + "/(kvxtmp-[0-9]+)-1\nextracted\n"))) << r.out;
        // Only the name that was there before is left, as it was.
        const std::string taken = kvxdir + "/" + m[1].str();
        EXPECT_EQ(dir_entries(kvxdir), (std::set<std::string>{m[1].str()}));
        EXPECT_EQ(dir_entries(target), (std::set<std::string>{"keep.txt"}));
        struct stat st;
        ASSERT_EQ(lstat(taken.c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) EXPECT_EQ(read_file(taken), "mine\n");
        unlink(taken.c_str());
    }
}

TEST_F(EnvironmentFaults, WorkDirectoryRemovedByTheScript) {
    const std::string prog = program(R"(my ($w) = split /:/, $ENV{PATH};
system("/bin/rm", "-rf", $w) == 0 or die "rm failed";
print -e $w ? "still there\n" : "removed\n";
exit 3;
)");
    RunResult r = run({prog}, with_kvxdir());
    // The script's status stands; the clean-up reports the missing directory.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "removed\n");
    EXPECT_NE(r.err.find("opendir"), std::string::npos) << r.err;
    EXPECT_TRUE(dir_entries(kvxdir).empty());
}

TEST_F(EnvironmentFaults, UnsetPathBecomesTheWorkDirectoryAlone) {
    const std::string prog = program();
    // Found by name in the current directory, with no PATH to search.
    RunOptions o = with_kvxdir();
    o.unset_env.push_back("PATH");
    o.argv0 = "prog";
    o.cwd = dir;
    RunResult r = run({prog}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("packed\nW=(" + kvxdir + "/kvxtmp-[0-9]+)\nextracted\nPATHLEN=([0-9]+)\n")))
        << r.out;
    EXPECT_EQ(std::stoul(m[2].str()), m[1].str().size());
}

TEST_F(EnvironmentFaults, VeryLongPathIsSearchedAndKept) {
    const std::string prog = program();
    std::string path;
    while (path.size() < 100 * 1024) path += "/nonexistent/" + std::string(40, 'p') + ":";
    path += dir;
    RunOptions o = with_kvxdir();
    o.set_env["PATH"] = path;
    o.argv0 = "prog";
    o.cwd = "/";
    RunResult r = run({prog}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("packed\nW=(" + kvxdir + "/kvxtmp-[0-9]+)\nextracted\nPATHLEN=([0-9]+)\n")))
        << r.out;
    EXPECT_EQ(std::stoul(m[2].str()), m[1].str().size() + 1 + path.size());
}

TEST_F(EnvironmentFaults, EmptyArgv0IsRefused) {
    // Without a name the program cannot find its own file; it must not run
    // as a plain interpreter on the user's first argument instead.
    const std::string prog = program();
    const std::string script = dir + "/t.pl";
    write_file(script, "print qq(user script\\n);\n");
    // run() takes an empty argv0 as unset; bash's exec -a passes it as is.
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is needed to pass an empty argv[0]";
    RunResult r = run({"/bin/bash", "-c", "exec -a '' \"$0\" \"$@\"", prog, script}, with_kvxdir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: started without a program name (argv[0]); cannot locate the executable\n");
}

TEST_F(EnvironmentFaults, Argv0LongerThanThePathBufferIsAnInternalError) {
    const std::string prog = program();
    for (const std::string &argv0 : {std::string(5000, 'a'), "/" + std::string(4999, 'a'), "./" + std::string(4998, 'a')}) {
        RunOptions o = with_kvxdir();
        o.argv0 = argv0;
        RunResult r = run({prog}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Internal error at [file vorla, line 164]\n");
    }
    EXPECT_TRUE(dir_entries(kvxdir).empty());
}

} // namespace
