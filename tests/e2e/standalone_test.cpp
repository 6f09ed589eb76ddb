// kvxrun without an archive: a plain interpreter whose module search list
// holds only -I directories, with the launcher's options and messages.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kvxtest;

namespace {

const char kManualHeader[] =
    "\nPLEASE SEE THE KESTRAVO USER MANUAL UNDER \"Can't locate somemodule.pm in @INC\"\n"
    "FOR AN EXPLANATION OF THE FOLLOWING MESSAGE:\n";

class Standalone : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("standalone"); }
    void TearDown() override { remove_tree(dir); }
    // Writes text to a file under the fixture directory and returns the full path, which tests
    // also use to predict $0 and the locations in error messages.
    std::string script(const std::string &name, const std::string &text) {
        std::string p = dir + "/" + name;
        write_file(p, text);
        return p;
    }
    std::string dir;
};

// The script's exit status 3 becomes the launcher's status, and $0 is the script path exactly as
// given on the command line.
TEST_F(Standalone, RunsScriptWithArgumentsAndItsExitStatus) {
    std::string s = script("t.pl", "print join('|', $0, @ARGV), qq(\\n); exit 3;\n");
    RunResult r = run({kvxrun_path(), s, "one", "two"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, s + "|one|two\n");
}

// Options beginning with -kvx_ are taken out of the argument list wherever they appear, including
// unknown ones such as -kvx_whatever, so the script sees only a and b.
TEST_F(Standalone, LauncherOptionsAnywhereAreRemovedAndTraced) {
    std::string s = script("t.pl", "print join('|', @ARGV), qq(\\n);\n");
    RunResult r = run({kvxrun_path(), "-kvx_debug", s, "a", "-kvx_whatever", "b"});
    EXPECT_EQ(r.status, 0);
    // -kvx_debug prints these three trace lines before the script runs, and its program name is
    // the launcher itself, as no archive is named.
    EXPECT_EQ(r.out, "KVX: Debug mode enabled - V2015-11-27\n"
                     "KVX: Expanded module filename = " + kvxrun_path() + "\n"
                     "KVX: Stand-alone mode\n"
                     "a|b\n");

    // -kvx_test and an option after the script's own arguments.
    // The "arch" category traces the archive's opening (stdio, so it is
    // flushed at exit, after the interpreter's own output).
    r = run({kvxrun_path(), "-kvx_test", s, "x", "-kvx_debug=arch"});
    // -kvx_test adds nothing of its own here; only the script's x and the arch trace are printed.
    EXPECT_EQ(r.out, "x\nDBG: kvxar_open\n");
}

// None of PERL5LIB, PERLLIB, PERL_USE_UNSAFE_INC or a working directory holding Found.pm may add
// to the search list, so @INC is empty and require fails.
TEST_F(Standalone, SearchListHoldsOnlyIncludeDirectories) {
    std::string lib = make_temp_dir("standalone-lib");
    write_file(lib + "/Found.pm", "package Found; 1;\n");
    RunOptions o;
    o.set_env = {{"PERL5LIB", lib}, {"PERLLIB", lib}, {"PERL_USE_UNSAFE_INC", "1"}};
    o.cwd = lib;
    RunResult r = run({kvxrun_path(), "-e", "print scalar(@INC), qq(\\n); print eval { require Found; 1 } ? qq(found\\n) : qq(missing\\n)"}, o);
    EXPECT_EQ(r.out, "0\nmissing\n");

    // With -I the search list is exactly that directory, and %INC records the module under the
    // joined path.
    r = run({kvxrun_path(), "-I", lib, "-e", "print qq(@INC\\n); require Found; print qq($INC{'Found.pm'}\\n)"}, o);
    EXPECT_EQ(r.out, lib + "\n" + lib + "/Found.pm\n");
    // The second directory is not owned by the fixture, so it is removed here; EXPECT failures do
    // not abort, so this still runs.
    remove_tree(lib);
}

TEST_F(Standalone, MissingModuleGivesTheManualMessage) {
    std::string s = script("t.pl", "use strict;\n");
    RunResult r = run({kvxrun_path(), s});
    EXPECT_NE(r.status, 0);
    // rfind with start 0 returns 0 only if the error output begins with the expected text, so this
    // is a prefix test; "@INC contains:" lists nothing because no -I was given.
    EXPECT_EQ(r.err.rfind(std::string(kManualHeader) +
                              "Can't locate strict.pm in @INC (you may need to install the strict "
                              "module) (@INC contains:) at " + s + " line 1.\n",
                          0), 0u)
        << r.err;

    // Names that are not joined to the search list get the same message.
    for (const std::string name : {"./nothere.pl", "../nothere.pl", "/nonexistent/nothere.pl"}) {
        // Relative and absolute names are tried as they stand, yet a failure still carries the
        // banner.
        r = run({kvxrun_path(), "-I", dir, "-e", "require '" + name + "'"});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.rfind(std::string(kManualHeader) + "Can't locate " + name + " in @INC", 0), 0u)
            << r.err;
    }
    // do FILE that is not found stays quiet.
    r = run({kvxrun_path(), "-e", "print defined(do 'nothere.pl') ? qq(def\\n) : qq(undef\\n)"});
    EXPECT_EQ(r.out, "undef\n");
    EXPECT_EQ(r.err, "");
}

// Only the -I directory gives access to POSIX, threads and Storable, so their compiled parts must
// load from it; floor(n + 0.5) for n in 1..4 yields 1,2,3,4, and dclone([7])->[0] is 7.
TEST_F(Standalone, CompiledExtensionsAndThreadsLoadFromIncludeDirectory) {
    RunResult r = run({kvxrun_path(), "-I", perl_lib_dir(), "-e",
                       "use POSIX (); use threads; use Storable qw(dclone);"
                       "my @t = map { my $n = $_; threads->create(sub { POSIX::floor($n + 0.5) }) } 1..4;"
                       "print join(',', map { $_->join } @t), ' ', dclone([7])->[0], qq(\\n)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1,2,3,4 7\n");
}

TEST_F(Standalone, LauncherErrorIsFramedForWebServer) {
    RunOptions o;
    // SERVER_SOFTWARE in the environment makes the launcher frame its error as HTML with a
    // Content-type header and <br> lines.
    o.set_env = {{"SERVER_SOFTWARE", "test-server"}};
    RunResult r = run({kvxrun_path(), "-kvx_exe=/nonexistent/prog", "-e", "print qq(ran\\n)"}, o);
    // A failed archive open (errno 2, no such file) is reported but the -e script still runs and
    // the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "KVX: Debug module filename = '/nonexistent/prog'\n"
                     "Content-type: text/html\n\n<br>\n"
                     "Error: Can't open archive file /nonexistent/prog, errno=2\n"
                     "ran\n<br>\n");  // the closing <br> is not flushed at once

    // Without SERVER_SOFTWARE the same error is printed with no header or <br> framing.
    o.set_env.clear();
    r = run({kvxrun_path(), "-kvx_exe=/nonexistent/prog", "-e", "1"}, o);
    EXPECT_EQ(r.out, "KVX: Debug module filename = '/nonexistent/prog'\n"
                     "Error: Can't open archive file /nonexistent/prog, errno=2\n");

    // An override that does not fit is refused rather than cut to another name.
    r = run({kvxrun_path(), "-kvx_exe=/" + std::string(1100, 'a'), "-e", "print qq(ran)"}, o);
    // The path is 1101 bytes, over the 1023 limit, so the launcher exits with 1 and the script
    // never prints ran.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: the -kvx_exe= path is longer than 1023 bytes\n");
}

TEST_F(Standalone, FoundThroughPathAndCreatesNothing) {
    // A bare program name is looked up in PATH; nothing is written anywhere.
    std::string bin = make_temp_dir("standalone-bin");
    std::string copy = bin + "/kvxperl";
    // A symlink named kvxperl is placed in a second PATH directory, after one that does not exist.
    ASSERT_EQ(symlink(kvxrun_path().c_str(), copy.c_str()), 0);
    RunOptions o;
    o.set_env = {{"PATH", "/nonexistent:" + bin}, {"KVXDIR", dir}};
    o.argv0 = "kvxperl";
    // argv0 is the bare name, so the launcher must search PATH; the expanded name is the symlink
    // path in bin, not its target, and PATH reaches the script unchanged.
    RunResult r = run({copy, "-kvx_debug", "-e", "print qq($ENV{PATH}\\n)"}, o);
    EXPECT_NE(r.out.find("KVX: Expanded module filename = " + bin + "/kvxperl\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/nonexistent:" + bin + "\n"), std::string::npos);
    // KVXDIR points at the fixture directory, which must still be empty after the run.
    EXPECT_EQ(run({"/bin/sh", "-c", "ls -A " + dir}).out, "");
    remove_tree(bin);
}

TEST(StandaloneExports, LauncherAndInterpreterNamesAreInTheDynamicSymbolTable) {
    // nm -D --defined-only lists the symbols the executable defines in its dynamic symbol table,
    // one per line with the name last.
    RunResult r = run({"/bin/sh", "-c", "nm -D --defined-only " + kvxrun_path()});
    ASSERT_EQ(r.status, 0);
    for (const char *name : {"VORLA_Init", "VORLA_Finish", "VORLA_PerlIO_open", "VORLA_maplib", "myprintf",
                             "myencrypt", "kvxar_open", "GetTempDir", "ExtractFile", "deltree", "arch",
                             "kvx_debug", "kvx_debug_str", "module_path", "Perl_newXS", "perl_parse",
                             "boot_DynaLoader", "Perl_sv_setpv"}) {
        // The leading space and trailing newline make each match a whole name, so Perl_sv_setpv is
        // not satisfied by a longer symbol that merely contains it.
        EXPECT_NE(r.out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    }
}

} // namespace
