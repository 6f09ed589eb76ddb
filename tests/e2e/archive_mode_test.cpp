// Packed programs: the rebuilt argument vector, the work directory, start-up
// extraction, PATH, and the clean-up at exit.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace kvxtest;

namespace {

// Each test gets a fresh temporary directory with an empty `base` inside it, and the whole tree is
// removed afterwards; because start points KVXDIR at `base`, work directories land there and
// `listing(base)` can show whether anything was left behind.
class ArchiveMode : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("archive-mode");
        base = dir + "/base";
        mkdir(base.c_str(), 0755);
    }
    void TearDown() override { remove_tree(dir); }

    // Runs a program with KVXDIR pointing at `base`.
    RunResult start(const std::string &prog, std::vector<std::string> args = {}, RunOptions o = {}) {
        args.insert(args.begin(), prog);
        // A test that sets its own KVXDIR keeps it; only a missing entry gets the default.
        if (!o.set_env.count("KVXDIR")) o.set_env["KVXDIR"] = base;
        return run(args, o);
    }
    // Prints every path under d, sorted and relative ("./a", "./a/b"); it gives "" both for an
    // empty directory and for one that cannot be entered, since the failed cd stops the && chain
    // and its message goes to /dev/null.
    std::string listing(const std::string &d) {
        return run({"/bin/sh", "-c", "cd '" + d + "' 2>/dev/null && find . -mindepth 1 | sort"}).out;
    }

    std::string dir, base;
};

// For a program at /d/prog started with u1 u2 this prints "/d/prog|u1|u2".
const char kShowArgs[] = "print join('|', $0, @ARGV), qq(\\n);\n";

TEST_F(ArchiveMode, ArgumentVectorFromExecCommand) {
    struct Case {
        const char *command;
        std::vector<std::string> user_args;
        std::string expected;  // "$0" stands for the program's path
    };
    // Exec command tokens come before the user's arguments, and runs of spaces split like one:
    // "main.pl  e1   e2" with u1 gives "$0|e1|e2|u1". "-w" turns on $^W, which adds the "warn=1"
    // line. The expectations show that no -kvx_ option, from either source, reaches @ARGV.
    const std::vector<Case> cases = {
        {"main.pl", {"u1", "u2"}, "$0|u1|u2\n"},
        {"main.pl  e1   e2", {"u1"}, "$0|e1|e2|u1\n"},
        {"-w main.pl e1", {}, "$0|e1\nwarn=1\n"},
        {"-kvx_debug -kvx_x main.pl", {"u1"}, "$0|u1\n"},
        // User arguments may carry launcher options; they are removed.
        {"main.pl", {"u1", "-kvx_test", "u2", "-kvx_nothing"}, "$0|u1|u2\n"},
    };
    for (const Case &c : cases) {
        kvx::ArchiveWriter w;
        w.add_member("main.pl", std::string(kShowArgs) + "print qq(warn=$^W\\n) if $^W;\n");
        w.set_exec_command(c.command);
        std::string prog = pack(w, dir);
        RunResult r = start(prog, c.user_args);
        std::string expected = c.expected;
        // $0 is the packed program's path, not main.pl, so the placeholder is filled in for each
        // case.
        expected.replace(expected.find("$0"), 2, prog);
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
        EXPECT_EQ(r.out, expected) << c.command;
    }
}

TEST_F(ArchiveMode, ExecCommandWithoutScriptToken) {
    // A value token after an option becomes the script token: "-I" takes the
    // executable's path and main.pl is opened by name from the archive.
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print qq($0|$INC[3]\\n);\n");
    w.set_exec_command("-I value main.pl");
    std::string prog = pack(w, dir);
    RunResult r = start(prog);
    // The launcher's search list has three entries, as the "none" case shows, so the path "-I"
    // takes is the fourth, at index 3.
    EXPECT_EQ(r.out, "main.pl|" + prog + "\n") << r.err;

    // Only options: the script comes from the user's arguments.
    kvx::ArchiveWriter w2;
    w2.set_exec_command("-l");
    prog = pack(w2, dir, "opts");
    r = start(prog, {"-e", "print 42"});
    EXPECT_EQ(r.out, "42\n") << r.err;

    // No exec command at all.
    kvx::ArchiveWriter w3;
    w3.add_member("unused.pl", "1;\n");
    prog = pack(w3, dir, "none");
    r = start(prog, {"-e", "print scalar(@INC), qq(:$INC[0]\\n)"});
    // With no exec command, the user's "-e" runs as given, and the search list is exactly the
    // launcher's three entries, the storage entry first.
    EXPECT_EQ(r.out, "3:KESTRAVO_STORAGE\n") << r.err;
}

// The miss stops the program before any script output, with a non-zero status and one line on
// stderr, and the work directory made for BUNDLE/f.txt is still removed.
TEST_F(ArchiveMode, MainScriptMissingFromTheArchiveIsReported) {
    kvx::ArchiveWriter w;
    w.add_member("other.pl", "print qq(ran\\n);\n");
    w.add_member("BUNDLE/f.txt", "f");
    w.set_exec_command("-w main.pl");
    std::string prog = pack(w, dir);
    RunResult r = start(prog);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prog + " holds no member main.pl, the main script its exec command names\n");
    EXPECT_EQ(listing(base), "");  // the work directory went as usual
}

// KVXDIR wins over TEMP, and TEMP over TMP, with /tmp when none is set. The value is joined with
// "/" as it stands, so "/tmp/" gives "/tmp//" and an empty KVXDIR gives "/".
TEST_F(ArchiveMode, SearchListAndWorkDirectoryName) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print join('|', @INC), qq(\\n$$\\n);\n");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);

    struct Case {
        std::map<std::string, std::string> set;
        std::string expected_base;
    };
    const std::vector<Case> cases = {
        {{{"KVXDIR", "/data/run"}, {"TEMP", "/t1"}, {"TMP", "/t2"}}, "/data/run/"},
        {{{"TEMP", "/var/tmp"}, {"TMP", "/t2"}}, "/var/tmp/"},
        {{{"KVXDIR", ""}}, "/"},
        {{{"TMP", "/tmp/"}}, "/tmp//"},
        {{}, "/tmp/"},
    };
    for (const Case &c : cases) {
        RunOptions o;
        o.set_env = c.set;
        // Variables a case does not name are unset, so the host's environment cannot change which
        // one is chosen.
        for (const char *v : {"KVXDIR", "TEMP", "TMP"})
            if (!c.set.count(v)) o.unset_env.push_back(v);
        // run, not start, so that no KVXDIR is added behind the case's back.
        RunResult r = run({prog}, o);
        std::istringstream lines(r.out);
        std::string inc, pid;
        std::getline(lines, inc);
        std::getline(lines, pid);
        // With TEMP=/var/tmp and process id 4242, the third entry is "/var/tmp/kvxtmp-4242".
        EXPECT_EQ(inc, "KESTRAVO_STORAGE|" + dir + "|" + c.expected_base + "kvxtmp-" + pid) << r.err;
    }
}

// The expected listing shows the rule by member name: the DLL/ and BUNDLE/ prefixes are dropped,
// and lower-case ".xpm" or ".xbm" names at the top level or under Tk/ are written as they are,
// "a.xpm.txt" included. KVXDLL/, xDLL/ and LOGO.XPM are not written.
TEST_F(ArchiveMode, StartupExtractionByMemberName) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print qq($INC[2]\\n);\n");
    w.add_member("DLL/auto/Foo/Foo.so", "so-bytes");
    w.add_member("DLL/libx.so", "libx", false);
    w.add_member("BUNDLE/data/a.cfg", "cfg");
    w.add_member("KVXDLL/k.so", "k");
    w.add_member("KVXDLL/k.xpm", "k");
    w.add_member("Tk/folder.xbm", "xbm", false);  // images are always enciphered
    w.add_member("logo.xpm", "xpm");
    w.add_member("LOGO.XPM", "upper");
    w.add_member("a.xpm.txt", "txt");
    w.add_member("xDLL/y", "y");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);

    // The program keeps running while the test looks: it lists its own work directory.
    kvx::ArchiveWriter lister = w;
    lister.add_member("list.pl",
                      "my $w = $INC[2]; print qq($w\\n);"
                      "print `cd $w && find . -mindepth 1 | sort`;"
                      "for my $f (qw(auto/Foo/Foo.so libx.so data/a.cfg Tk/folder.xbm logo.xpm a.xpm.txt)) {"
                      "  open my $h, '<', qq($w/$f) or die; local $/; print qq($f=), <$h>, qq(\\n) }\n");
    lister.set_exec_command("list.pl");
    prog = pack(lister, dir, "lister");
    RunResult r = start(prog);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first output line is the work directory's path.
    std::string w_dir = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, w_dir + "\n"
                     "./Tk\n./Tk/folder.xbm\n./a.xpm.txt\n./auto\n./auto/Foo\n./auto/Foo/Foo.so\n"
                     "./data\n./data/a.cfg\n./libx.so\n./logo.xpm\n"
                     "auto/Foo/Foo.so=so-bytes\nlibx.so=libx\ndata/a.cfg=cfg\nTk/folder.xbm=xbm\n"
                     "logo.xpm=xpm\na.xpm.txt=txt\n");
    EXPECT_FALSE(path_exists(w_dir)) << "work directory left behind";

    // An image in any other directory cannot be created.
    kvx::ArchiveWriter bad;
    bad.add_member("main.pl", "print qq(ran\\n);\n");
    bad.add_member("images/x.xpm", "x");
    bad.set_exec_command("main.pl");
    prog = pack(bad, dir, "bad");
    r = start(prog);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: Can't create "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/images/x.xpm\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
}

TEST_F(ArchiveMode, MembersThatWouldLeaveTheWorkDirectoryAreRefused) {
    // The names climb out with "..", turn into an absolute path with a doubled slash, climb back
    // after a subdirectory, or are a bare "..".
    for (const std::string name : {"BUNDLE/../escape.txt", "DLL//etc/passwd-kvx", "BUNDLE/a/../../escape.txt", "DLL/.."}) {
        kvx::ArchiveWriter w;
        w.add_member("main.pl", "print qq(ran\\n);\n");
        w.add_member("BUNDLE/ok.txt", "ok");
        w.add_member(name, "bad");
        w.set_exec_command("main.pl");
        std::string prog = pack(w, dir);
        RunResult r = start(prog);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ran"), std::string::npos);
        // Even the harmless BUNDLE/ok.txt is not left behind, and nothing appears beside the test
        // directory or under /etc.
        EXPECT_EQ(listing(base), "") << name;
        EXPECT_FALSE(path_exists(dir + "/escape.txt"));
        EXPECT_FALSE(path_exists("/etc/passwd-kvx"));
    }
}

// The work directory is put in front of PATH with ":". An empty PATH gives "w:" and an unset one
// gives just "w".
TEST_F(ArchiveMode, PathPrefixAsTheScriptSeesIt) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print defined $ENV{PATH} ? qq($ENV{PATH}\\n) : qq(undef\\n); print qq($INC[2]\\n);\n");
    w.add_member("BUNDLE/f.txt", "f");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);

    RunOptions o;
    o.set_env = {{"PATH", "/usr/bin:/bin"}};
    RunResult r = start(prog, {}, o);
    // The second output line is the work directory; its trailing newline is dropped before the
    // expected first line is built from it.
    std::string w_dir = r.out.substr(r.out.find('\n') + 1);
    w_dir.pop_back();
    EXPECT_EQ(r.out, w_dir + ":/usr/bin:/bin\n" + w_dir + "\n");

    o.set_env = {{"PATH", ""}};
    r = start(prog, {}, o);
    w_dir = r.out.substr(r.out.find('\n') + 1);
    w_dir.pop_back();
    EXPECT_EQ(r.out, w_dir + ":\n" + w_dir + "\n");

    o.set_env.clear();
    o.unset_env = {"PATH"};
    r = start(prog, {}, o);
    w_dir = r.out.substr(r.out.find('\n') + 1);
    w_dir.pop_back();
    EXPECT_EQ(r.out, w_dir + "\n" + w_dir + "\n");

    // Nothing extracted: no directory and PATH as it was.
    kvx::ArchiveWriter plain;
    plain.add_member("main.pl", "print qq($ENV{PATH}\\n); print -e $INC[2] ? qq(exists\\n) : qq(none\\n);\n");
    plain.set_exec_command("main.pl");
    prog = pack(plain, dir, "plain");
    o.unset_env.clear();
    o.set_env = {{"PATH", "/usr/bin:/bin"}};
    r = start(prog, {}, o);
    EXPECT_EQ(r.out, "/usr/bin:/bin\nnone\n");
    EXPECT_EQ(listing(base), "");
}

TEST_F(ArchiveMode, CompiledExtensionLoadsFromWorkDirectory) {
    kvx::ArchiveWriter w;
    add_library_modules(w, "POSIX DynaLoader");
    w.add_member("main.pl", "use POSIX (); print POSIX::floor(7.5), qq(\\n), $INC{'POSIX.pm'}, qq(\\n);\n");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    RunOptions o;
    // With the current directory at "/", the result cannot come from files next to the test.
    o.cwd = "/";
    RunResult r = start(prog, {}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // %INC shows POSIX.pm read from the archive, while its compiled part is loaded from the work
    // directory, which is still removed.
    EXPECT_EQ(r.out, "7\nKESTRAVO_STORAGE/POSIX.pm\n");
    EXPECT_EQ(listing(base), "");
}

// The script adds read-only files, a read-only subdirectory and links to a directory outside.
// After exit the work directory must be gone, while the outside directory and its file keep modes
// 0750 and 0444.
TEST_F(ArchiveMode, CleanupRemovesWhatTheScriptMadeButNotWhatLinksPointTo) {
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0750);
    write_file(outside + "/keep.txt", "keep", 0444);

    kvx::ArchiveWriter w;
    w.add_member("main.pl",
                 "my $w = $INC[2];"
                 "mkdir qq($w/new); mkdir qq($w/new/deeper);"
                 "for my $f (qq($w/a.txt), qq($w/new/b.txt), qq($w/new/deeper/c.txt)) { open my $h, '>', $f or die; print $h 1 }"
                 "chmod 0444, qq($w/a.txt); chmod 0555, qq($w/new/deeper);"
                 "symlink(qq(" + outside + "), qq($w/link)) or die;"
                 "symlink(qq(" + outside + "/keep.txt), qq($w/new/filelink)) or die;"
                 "print qq($w\\n);\n");
    w.add_member("BUNDLE/one.txt", "1");
    w.add_member("BUNDLE/sub/two.txt", "2");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    // -kvx_debug makes the launcher trace its clean-up; the output ends with one removal line per
    // extracted member, then the rmdir.
    RunResult r = start(prog, {"-kvx_debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string w_dir = base + "/kvxtmp-";
    size_t at = r.out.find(w_dir);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The path is cut from the first place the work directory's prefix appears up to the end of
    // that line.
    w_dir = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_FALSE(path_exists(w_dir));
    const std::string tail = "VORLA_Finish: Removing " + w_dir + "/one.txt\n"
                             "VORLA_Finish: Removing " + w_dir + "/sub/two.txt\n"
                             "VORLA_Finish: Rmdir " + w_dir + "\n";
    EXPECT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;

    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((outside + "/keep.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(ArchiveMode, ExistingDirectoryWithTheWorkDirectoryNameIsLeftAlone) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print qq($$\\n$INC[2]\\n); open my $h, '<', qq($INC[2]/f.txt) or die; print <$h>, qq(\\n);\n");
    w.add_member("BUNDLE/f.txt", "mine");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    // exec keeps the shell's process id, so the name is known in advance:
    // a directory of someone else's and a symbolic link take the likely names.
    const std::string script = "mkdir \"$KVXDIR/kvxtmp-$$\" && echo theirs > \"$KVXDIR/kvxtmp-$$/f.txt\" && "
                               "ln -s /nonexistent-kvx \"$KVXDIR/kvxtmp-$$-1\" && exec '" + prog + "'";
    RunOptions o;
    o.set_env = {{"KVXDIR", base}};
    // run, not start, so the shell itself gets KVXDIR, and its pre-made names use the same
    // directory.
    RunResult r = run({"/bin/sh", "-c", script}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string pid, used, content;
    std::getline(lines, pid);
    std::getline(lines, used);
    std::getline(lines, content);
    const std::string theirs = base + "/kvxtmp-" + pid;
    // The launcher takes a name other than both pre-made ones, reads its own "mine", removes its
    // directory, and leaves the other directory and the link untouched.
    EXPECT_NE(used, theirs);
    EXPECT_NE(used, theirs + "-1");
    EXPECT_EQ(content, "mine");
    EXPECT_FALSE(path_exists(used));
    EXPECT_EQ(read_file(theirs + "/f.txt"), "theirs\n");
    EXPECT_TRUE(path_exists(theirs + "-1"));
}

TEST_F(ArchiveMode, EveryNormalEndRemovesTheDirectoryAndAKillDoesNot) {
    struct Case {
        const char *script;
        int status;
        bool left;
    };
    // exit 3 and die or a compile error (255) each remove the directory. Under SIGKILL run reports
    // -1 and the directory stays; "$| = 1" gets the path printed before the kill.
    const std::vector<Case> cases = {
        {"print qq($INC[2]\\n); exit 3;", 3, false},
        {"print qq($INC[2]\\n); die qq(boom\\n);", 255, false},
        {"BEGIN { print qq($INC[2]\\n) } my $x = ;", 255, false},  // compile error
        {"print qq($INC[2]\\n); $| = 1; kill 'KILL', $$; sleep 5;", -1, true},
    };
    for (const Case &c : cases) {
        kvx::ArchiveWriter w;
        w.add_member("main.pl", c.script);
        w.add_member("BUNDLE/f.txt", "f");
        w.set_exec_command("main.pl");
        std::string prog = pack(w, dir);
        RunResult r = start(prog);
        EXPECT_EQ(r.status, c.status) << c.script << r.err;
        std::string w_dir = r.out.substr(0, r.out.find('\n'));
        ASSERT_FALSE(w_dir.empty()) << c.script;
        EXPECT_EQ(path_exists(w_dir), c.left) << c.script;
        // A directory left by the kill is removed here, so `dir` can still be cleaned up.
        if (c.left) remove_tree(w_dir);
    }
}

// Three children fork and exit 0; the parent still sees its directory, can still load POSIX from
// it, and removes it at its own end.
TEST_F(ArchiveMode, ForkedChildrenLeaveTheDirectoryToTheirParent) {
    kvx::ArchiveWriter w;
    add_library_modules(w, "POSIX DynaLoader");
    w.add_member("main.pl",
                 "for (1..3) { my $pid = fork; die unless defined $pid; if (!$pid) { exit 0 } waitpid($pid, 0) }"
                 "print -d $INC[2] ? qq(kept\\n) : qq(gone\\n);"
                 "require POSIX; print POSIX::floor(2.5), qq(\\n$INC[2]\\n);\n");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    RunResult r = start(prog);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("kept\n2\n", 0), 0u) << r.out;
    // The output is "kept\n2\n" and the path followed by a newline, so the path starts at byte 7
    // and is eight bytes shorter than the whole output.
    std::string w_dir = r.out.substr(7, r.out.size() - 8);
    EXPECT_FALSE(path_exists(w_dir));
}

} // namespace
