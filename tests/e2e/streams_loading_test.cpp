// Packed programs compile their main script and modules from memory: the
// names the interpreter records, the search for a module, require's
// messages, and the traces of the debug and test switches.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

using namespace kvxtest;

namespace {

const char kManualHeader[] =
    "\nPLEASE SEE THE KESTRAVO USER MANUAL UNDER \"Can't locate somemodule.pm in @INC\"\n"
    "FOR AN EXPLANATION OF THE FOLLOWING MESSAGE:\n";

// Fixture with two temporary directories: dir receives the packed program and any modules kept on
// disk, and base serves as KVXDIR for the program's work files.
class StreamsLoading : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("streams-loading");
        base = make_temp_dir("streams-loading-work");
    }
    void TearDown() override {
        remove_tree(dir);
        remove_tree(base);
    }
    // Runs prog with args after it, setting KVXDIR and unsetting PERL5LIB, PERLLIB and PERL5OPT so
    // the search list depends only on the program.
    RunResult start(const std::string &prog, std::vector<std::string> args = {}) {
        args.insert(args.begin(), prog);
        RunOptions o;
        o.set_env = {{"KVXDIR", base}};
        o.unset_env = {"PERL5LIB", "PERLLIB", "PERL5OPT"};
        return run(args, o);
    }
    std::string dir, base;
};

TEST_F(StreamsLoading, NamesOfScriptAndModulesServedFromMemory) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl",
                 "use Foo::Bar;\n"
                 "print qq(0=$0\\nfile=), __FILE__, qq(\\n);\n"
                 "print qq(inc=$INC{'Foo/Bar.pm'}\\n), Foo::Bar::where();\n"
                 "require 'KESTRAVO_STORAGE/Plain.pm';\n"
                 "print qq(plain=$INC{'KESTRAVO_STORAGE/Plain.pm'} $Plain::loaded\\n);\n"
                 "require Disk;\n"
                 "print qq(disk=$INC{'Disk.pm'}\\n);\n"
                 "sub who { return (caller)[1] }\n"
                 "print qq(who=), Foo::Bar::ask(), qq(\\n);\n"
                 "Foo::Bar::warns();\n");
    w.add_member("Foo/Bar.pm",
                 "package Foo::Bar;\n"
                 "sub where { my @c = (caller(0))[1]; return qq(file=) . __FILE__ . qq( caller=@c\\n) }\n"
                 "sub warns { warn qq(careful) }\n"
                 "sub ask { main::who() }\n"
                 "1;\n");
    w.add_member("Plain.pm", "package Plain; our $loaded = 'yes'; 1;\n");
    // set_exec_command names the member run as the main script; pack writes the program into dir
    // and returns its path.
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    // Not in the archive: found in the program's directory, the second entry.
    write_file(dir + "/Disk.pm", "package Disk; 1;\n");

    RunResult r = start(prog);
    EXPECT_EQ(r.status, 0) << r.err;
    // The main script's $0 and __FILE__ are the program path, while modules from memory are
    // recorded as the storage prefix joined to the member name; an explicit prefixed require gets
    // the prefix twice yet still compiles Plain.pm, as $Plain::loaded is yes.
    EXPECT_EQ(r.out, "0=" + prog + "\nfile=" + prog + "\n"
                     "inc=KESTRAVO_STORAGE/Foo/Bar.pm\n"
                     "file=KESTRAVO_STORAGE/Foo/Bar.pm caller=" + prog + "\n"
                     "plain=KESTRAVO_STORAGE/KESTRAVO_STORAGE/Plain.pm yes\n"
                     "disk=" + dir + "/Disk.pm\n"
                     "who=KESTRAVO_STORAGE/Foo/Bar.pm\n");
    EXPECT_EQ(r.err, "careful at KESTRAVO_STORAGE/Foo/Bar.pm line 3.\n");
}

TEST_F(StreamsLoading, MissingModuleAndModuleThatFailsToCompile) {
    kvx::ArchiveWriter w;
    // $INC[2], the third search entry, is the work directory, printed on the first line so the
    // test can read it back.
    w.add_member("main.pl",
                 "print qq(work=$INC[2]\\n);\n"
                 "eval { require Broken }; print qq(1: $@);\n"
                 "eval { require Broken }; print qq(2: $@);\n"
                 "print do 'count.pl', do 'count.pl', qq(\\n);\n"
                 "require Not::There;\n");
    w.add_member("Broken.pm", "package Broken;\nsub ok { 1 }\nsub {\n");
    w.add_member("count.pl", "$main::n++; qq(run$main::n );\n");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);

    RunResult r = start(prog);
    EXPECT_NE(r.status, 0);
    // Skips the five characters of "work=" and keeps the rest of the first line, e.g.
    // "work=/tmp/x\n" gives "/tmp/x".
    const std::string work = r.out.substr(5, r.out.find('\n') - 5);
    EXPECT_NE(r.out.find("1: Missing right curly or square bracket at KESTRAVO_STORAGE/Broken.pm line 3"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Compilation failed in require at " + prog + " line 2.\n2: "), std::string::npos)
        << r.out;
    // The failed first require leaves an entry in %INC, so the second attempt is refused with the
    // reload message instead of recompiling.
    EXPECT_NE(r.out.find("2: Attempt to reload Broken.pm aborted.\n"), std::string::npos) << r.out;
    // Two do's of one name read two independent copies.
    EXPECT_NE(r.out.find("run1 run2 \n"), std::string::npos) << r.out;
    // The first line of the message is empty, the second points to the manual.
    EXPECT_EQ(r.err, std::string(kManualHeader) +
                         "Can't locate Not/There.pm in @INC (you may need to install the Not::There module) "
                         "(@INC contains: KESTRAVO_STORAGE " + dir + " " + work + ") at " + prog +
                         " line 5.\n");
}

TEST_F(StreamsLoading, DebugAndTestTraces) {
    kvx::ArchiveWriter w;
    w.add_member("main.pl",
                 "use Here;\n"
                 "eval { require Missing };\n"
                 "eval { require Encode::ConfigLocal };\n"
                 "require Disk;\n"
                 "print qq(done\\n);\n");
    w.add_member("Here.pm", "package Here; 1;\n");
    w.set_exec_command("main.pl");
    std::string prog = pack(w, dir);
    write_file(dir + "/Disk.pm", "package Disk; 1;\n");

    // -kvx_test is passed as a program argument and reports a module missing from memory by its
    // short name and a module found on disk by its full path; Encode::ConfigLocal is missed
    // silently, and no KVX: lines appear.
    RunResult r = start(prog, {"-kvx_test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("KVX_TEST: Missing.pm NOT FOUND IN MEMORY\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KVX_TEST: " + dir + "/Disk.pm FOUND EXTERNALLY\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ConfigLocal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("KVX: "), std::string::npos) << r.out;

    // -kvx_debug traces each search entry tried, the storage prefix and then the program
    // directory, for modules not held in memory, and it still prints the FOUND EXTERNALLY line.
    r = start(prog, {"-kvx_debug"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &line : std::vector<std::string>{
             "KVX: OpenScript: " + prog + " FOUND IN KESTRAVO_STORAGE\n",
             "KVX: OpenScript: KESTRAVO_STORAGE/Here.pm FOUND IN KESTRAVO_STORAGE\n",
             "KVX: OpenScript KESTRAVO_STORAGE/Missing.pm NOT FOUND IN MEMORY\n",
             "KVX: OpenScript " + dir + "/Missing.pm NOT FOUND IN MEMORY\n",
             "KVX: OpenScript KESTRAVO_STORAGE/Encode/ConfigLocal.pm NOT FOUND IN MEMORY\n",
             "KVX_TEST: " + dir + "/Disk.pm FOUND EXTERNALLY\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Under -kvx_debug the short test-style line for Missing.pm is replaced by the per-entry
    // OpenScript lines.
    EXPECT_EQ(r.out.find("KVX_TEST: Missing.pm"), std::string::npos) << r.out;
}

TEST_F(StreamsLoading, StandaloneModeOpensNothingFromAnArchive) {
    write_file(dir + "/Mod.pm", "package Mod; 1;\n");
    write_file(dir + "/main.pl", "use Mod; print qq($INC{'Mod.pm'}\\n);\n");
    // Without an archive neither switch adds OpenScript or KVX_TEST lines, and Mod is loaded from
    // the -I directory.
    RunResult r = run({kvxrun_path(), "-kvx_debug", "-kvx_test", "-I", dir, dir + "/main.pl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("OpenScript"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("KVX_TEST"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir + "/Mod.pm\n"), std::string::npos) << r.out;
}

TEST_F(StreamsLoading, SourceNamesThatAreNeverLookedUp) {
    // -e and standard input are not asked of the archive; the bit bucket
    // opened for an @INC hook that returns only a source filter is (once).
    kvx::ArchiveWriter w;
    w.add_member("main.pl", "print qq(packed\\n);\n");
    // Members named /dev/null and - hold code that must never run; an empty exec command lets the
    // -e script given on the command line run instead.
    w.add_member("/dev/null", "print qq(served\\n);\n");
    w.add_member("-", "print qq(served\\n);\n");
    w.set_exec_command("");
    std::string prog = pack(w, dir);

    // The @INC hook returns only a generator sub that sets $_ to the next line and returns 1, then
    // 0 once @l is empty, so Filtered compiles to the code that prints filtered.
    RunResult r = start(prog, {"-kvx_debug", "-e",
                               "my @l = (qq(print qq(filtered\\\\n);\\n), qq(1;\\n));"
                               "unshift @INC, sub { sub { return 0 unless @l; $_ = shift @l; 1 } };"
                               "require Filtered;"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("filtered\n"), std::string::npos) << r.out;
    const std::string asked = "KVX: OpenScript: /dev/null FOUND IN KESTRAVO_STORAGE\n";
    size_t at = r.out.find(asked);
    EXPECT_NE(at, std::string::npos) << r.out;
    // Searching again from just past the first match shows the /dev/null lookup is traced only
    // once.
    EXPECT_EQ(r.out.find(asked, at + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("served"), std::string::npos) << r.out;

    RunOptions o;
    o.set_env = {{"KVXDIR", base}};
    o.stdin_data = "print qq(stdin\\n);\n";
    // With - as the script name the code is read from standard input, not from the member named -,
    // so only stdin is printed.
    r = run({prog, "-"}, o);
    EXPECT_EQ(r.out, "stdin\n") << r.err;
}

} // namespace
