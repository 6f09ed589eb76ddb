// Reading program text and DATA from memory gives what the interpreter gives
// for a file holding the same bytes (carriage returns aside, which the
// archive drops): each script runs packed and from disk, and the two outputs
// must be equal and as expected.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

using namespace kvxtest;

namespace {

// Each test gets two fresh directories, which TearDown removes even after a failure. `dir`
// receives the packed program. `base` is handed to the packed run as KVXDIR.
class StreamsReading : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("streams-reading");
        base = make_temp_dir("streams-reading-work");
    }
    void TearDown() override {
        remove_tree(dir);
        remove_tree(base);
    }
    // Output of `main` (with `modules` as further members) packed, or "" and a
    // test failure.
    std::string run_packed(const std::string &main, const std::map<std::string, std::string> &modules = {}) {
        // The archive holds main.pl as the script to execute, any extra modules, and the library
        // modules the cases rely on: the source-filter helper, utf8 and DynaLoader.
        kvx::ArchiveWriter w;
        w.add_member("main.pl", main);
        for (const auto &m : modules) w.add_member(m.first, m.second);
        add_library_modules(w, "Filter::Util::Call utf8 DynaLoader");
        w.set_exec_command("main.pl");
        std::string prog = pack(w, dir);
        RunOptions o;
        // The packed run gets KVXDIR set to this fixture's own `base`, so anything placed there is
        // removed by TearDown.
        o.set_env = {{"KVXDIR", base}};
        RunResult r = run({prog}, o);
        // Both the exit status and stderr are checked. A warning printed by a case therefore fails
        // the packed side even when its stdout matches.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // Output of the same files run from disk by the stand-alone interpreter.
    std::string run_from_disk(const std::string &main, const std::map<std::string, std::string> &modules = {}) {
        // Each call gets its own directory and removes it before returning, so cases never see
        // each other's files.
        std::string d = make_temp_dir("streams-reading-disk");
        write_file(d + "/main.pl", main);
        for (const auto &m : modules) {
            std::string path = d + "/" + m.first;
            run({"/bin/mkdir", "-p", path.substr(0, path.rfind('/'))});
            write_file(path, m.second);
        }
        // `-I d` makes the modules findable from disk as the archive makes them findable. `-I
        // perl_lib_dir()` supplies the library modules that run_packed copies into the archive.
        RunResult r = run({kvxrun_path(), "-I", d, "-I", perl_lib_dir(), d + "/main.pl"});
        remove_tree(d);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string dir, base;
};

TEST_F(StreamsReading, DataInEveryReadingMode) {
    struct Case {
        const char *what;
        std::string script;
        std::string expected;
    };
    // This DATA text is shared by the first five cases. It holds 22 bytes after the __END__ line,
    // with runs of blank lines for paragraph mode and no final newline.
    const std::string data = "__END__\none\n\n\ntwo\nthree\n\n\nfour";
    // How the expectations follow from the 22-byte DATA text. In line mode there are 8 lines, with
    // $l[0] "one\n" and $l[3] "two\n". In record mode $/ = \3 takes "one", read takes the next 4
    // bytes "\n\n\nt", and getc gives "w". seek(DATA, 0, 0) lands on the script's first line,
    // because DATA is the script's own handle. After reading "four" from 4 bytes before the end,
    // the position is 22 past where DATA started.
    const std::vector<Case> cases = {
        {"line mode, close, eof",
         "my @l = <DATA>; print scalar(@l), qq(:$l[0]$l[3]|), eof(DATA) ? 1 : 0, close(DATA) ? 1 : 0, qq(\\n);\n" + data,
         "8:one\ntwo\n|11\n"},
        {"paragraph mode",
         "$/ = ''; print map { qq([$_]) } <DATA>;\n" + data,
         "[one\n\n][two\nthree\n\n][four]"},
        {"whole-file mode",
         "undef $/; my $all = <DATA>; print length($all), qq(|$all|), defined(scalar <DATA>) ? 1 : 0, qq(\\n);\n" + data,
         "22|one\n\n\ntwo\nthree\n\n\nfour|0\n"},
        {"record mode, read, getc",
         "$/ = \\3; my $r = <DATA>; read(DATA, my $b, 4); print qq($r|$b|), getc(DATA), qq(\\n);\n" + data,
         "one|\n\n\nt|w\n"},
        {"tell and seek back to the script's start",
         "my $start = tell(DATA); my $l = <DATA>; seek(DATA, 0, 0); my $first = <DATA>;"
         " seek(DATA, -4, 2); print qq($l$first), scalar(<DATA>), qq(|), tell(DATA) - $start, qq(\\n);\n" + data,
         "one\nmy $start = tell(DATA); my $l = <DATA>; seek(DATA, 0, 0); my $first = <DATA>;"
         " seek(DATA, -4, 2); print qq($l$first), scalar(<DATA>), qq(|), tell(DATA) - $start, qq(\\n);\nfour|22\n"},
        {"__DATA__ of a module, read after compilation",
         "use Mod; print Mod::lines();\n",
         "m1|m2|\n"},
        {"a byte-order mark at the start",
         "\xEF\xBB\xBFprint qq(bom ok\\n);\n",
         "bom ok\n"},
        {"use utf8 decodes DATA as for a file",
         "use utf8; my $l = <DATA>; chomp $l; print length($l), qq( ), ord($l), qq(\\n);\n__DATA__\n\xC3\x84\n",
         "1 196\n"},
        {"a source filter reads the text",
         "use Upper;\nprint qq(hello\\n);\nprint qq(hello again\\n);\n",
         "HELLO\nHELLO again\n"},
        {"a UTF-16 module",
         "require Wide; print Wide::v(), qq(\\n);\n",
         "wide 263\n"},
    };
    // The UTF-16 module is made by following the FF FE mark with each ASCII byte as two bytes, low
    // byte first. ord("\x{107}") is 263, which is the number the case expects.
    std::string wide_text = "package Wide; sub v { return 'wide ' . ord(\"\\x{107}\") } 1;\n";
    std::string wide = "\xFF\xFE";  // little-endian, byte-order mark
    for (char c : wide_text) {
        wide += c;
        wide += '\0';
    }
    // These modules are offered to every case, both packed and on disk, though only some scripts
    // load them.
    const std::map<std::string, std::string> modules = {
        {"Mod.pm", "package Mod;\nsub lines { local $/ = \"\\n\"; my $s = ''; while (<DATA>) { chomp; $s .= \"$_|\" } \"$s\\n\" }\n1;\n__DATA__\nm1\nm2\n"},
        // A source filter: "hello" in the rest of the file that uses it.
        {"Upper.pm",
         "package Upper;\n"
         "use Filter::Util::Call;\n"
         "sub import { filter_add(sub { my $s = filter_read(); s/hello/HELLO/g if $s > 0; $s }) }\n"
         "1;\n"},
        {"Wide.pm", wide},
    };
    // Each case runs twice against the same expected text. The `what` label names the case, and
    // the side (packed or disk) shows which run differs.
    for (const Case &c : cases) {
        const std::string &script = c.script;
        EXPECT_EQ(run_packed(script, modules), c.expected) << c.what;
        EXPECT_EQ(run_from_disk(script, modules), c.expected) << c.what;
    }
}

TEST_F(StreamsReading, CarriageReturnsAreDroppedEverywhere) {
    // With every CR removed, the DATA text becomes "xy\n\n": two lines of lengths 3 and 1, printed
    // as "31". A CR left anywhere, including in the script lines, would change the output.
    std::string out = run_packed("print qq(a\\n);\r\nprint qq(b\\n);\r\nprint map { length } <DATA>;\r\n"
                                 "__END__\r\nx\ry\r\n\r\r\n");
    EXPECT_EQ(out, "a\nb\n31");
}

} // namespace
