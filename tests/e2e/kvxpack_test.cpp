// kvxpack end to end: real scripts packed with the built packer and run as
// self-contained programs (from another directory, with nothing in the
// environment but PATH). Every run carries -kvx_test, so the launcher names
// each module the program asked for and the archive did not hold; a
// program that needed anything from outside its archive fails the test
// even where the interpreter would have found it on disk.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

using namespace kvxtest;

const std::string kFixtures = std::string(KVX_SOURCE_DIR) + "/tests/e2e/fixtures";

// Optional modules that core modules probe for with eval { require ... }:
// their absence is expected (Storable looks for Log::Agent).
const std::vector<std::string> kOptionalProbes = {"Log/Agent.pm"};

bool optional_probe(const std::string &line) {
    for (const auto &m : kOptionalProbes)
        if (line == m + " NOT FOUND IN MEMORY") return true;
    return false;
}

struct ProgramRun {
    RunResult result;
    std::string out;                  // standard output without the launcher's test lines
    std::vector<std::string> missing; // what -kvx_test reported
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

RunResult kvxpack(std::vector<std::string> args, const std::string &cwd = "") {
    args.insert(args.begin(), kvxpack_path());
    RunOptions o;
    o.cwd = cwd;
    return run(args, o);
}

// Files in dir whose names show a packer's temporary output.
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.find(".kvxpack-") != std::string::npos) found.push_back(n);
    }
    return found;
}

class KvxpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("kvxpack");
        elsewhere_ = make_temp_dir("kvxpack-run");
    }
    void TearDown() override {
        if (!HasFailure()) {
            remove_tree(dir_);
            remove_tree(elsewhere_);
        }
    }

    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, text);
        return path;
    }

    // Packs script with extra packer arguments into dir_/out; the test
    // fails (and "" comes back) when the packer does.
    std::string pack_script(const std::string &script, std::vector<std::string> extra, const std::string &out) {
        std::string program = dir_ + "/" + out;
        // In front: what follows "--" in extra belongs to the script.
        extra.insert(extra.begin(), {script, "-o", program});
        RunResult r = kvxpack(extra, dir_);
        EXPECT_EQ(r.status, 0) << "kvxpack " << script << ":\n" << r.err;
        return r.status == 0 ? program : "";
    }

    ProgramRun run_program(const std::string &program, std::vector<std::string> args = {},
                           const std::string &stdin_data = "") {
        args.insert(args.begin(), program);
        args.push_back("-kvx_test");
        RunOptions o;
        o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
        o.cwd = elsewhere_;
        o.stdin_data = stdin_data;
        ProgramRun p;
        p.result = run(args, o);
        for (const auto &l : lines_of(p.result.out)) {
            if (l.rfind("KVX_TEST: ", 0) == 0) {
                if (!optional_probe(l.substr(10))) p.missing.push_back(l.substr(10));
            } else
                p.out += l + "\n";
        }
        return p;
    }

    std::string dir_, elsewhere_;
};

// Forty core modules, packed against a copy of the library tree that is
// then moved away: the program must need nothing but its own file, and
// every compiled part it loads must come from its work directory.
TEST_F(KvxpackTest, FortyCoreModulesRunSelfContained) {
    const std::string lib = dir_ + "/lib";
    // A hard-linked copy is cheap; a plain copy where links cannot be made.
    if (run({"/bin/cp", "-al", perl_lib_dir(), lib}).status != 0) {
        remove_tree(lib);
        ASSERT_EQ(run({"/bin/cp", "-a", perl_lib_dir(), lib}).status, 0);
    }
    std::string program = pack_script(kFixtures + "/forty_modules.pl", {"--perl-lib", lib}, "forty");
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(std::rename(lib.c_str(), (lib + ".away").c_str()), 0);

    ProgramRun p = run_program(program, {"--shared-objects"});
    EXPECT_EQ(p.result.status, 0) << p.out << p.result.err;
    EXPECT_NE(p.out.find("forty_modules: 40 checked, 40 ok\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.missing, std::vector<std::string>{});
    int shared_objects = 0;
    for (const auto &l : lines_of(p.out)) {
        if (l.rfind("shared object: ", 0) != 0) continue;
        ++shared_objects;
        EXPECT_NE(l.find("/kvxtmp-"), std::string::npos) << "loaded from outside the work directory: " << l;
    }
    EXPECT_GE(shared_objects, 15);
    EXPECT_EQ(p.result.err, "");
}

struct ProgramCase {
    const char *name;
    const char *script;
    std::vector<std::string> pack_args;
    std::vector<std::string> run_args;
    int status;
    const char *out;
    const char *err_part; // standard error must contain it ("" for empty error output)
};

// One packed program per behaviour; each case packs its script and checks
// what the program prints and its exit status.
TEST_F(KvxpackTest, PackedProgramsBehaveAsScripts) {
    write("settings.txt", "colour=blue\n");
    // A module of a -I directory whose subs AutoLoader loads from auto/.
    write("mylib/My/Auto.pm", "package My::Auto;\nuse AutoLoader 'AUTOLOAD';\n1;\n__END__\n");
    write("mylib/auto/My/Auto/autosplit.ix", "package My::Auto;\nsub hello ;\n1;\n");
    write("mylib/auto/My/Auto/hello.al", "package My::Auto;\nsub hello { \"autoloaded @_\" }\n1;\n");
    const std::vector<ProgramCase> cases = {
        {"config heavy keys", "use Config; print \"$Config{ivsize} $Config{useithreads} \", "
                              "(defined $Config{cc} ? 'cc' : 'no cc'), \"\\n\";\n",
         {}, {}, 0, "8 define cc\n", ""},
        {"encode non-latin", "use Encode qw(encode decode);\n"
                             "print unpack('H*', encode('shiftjis', \"\\x{65e5}\\x{672c}\")), ' ',\n"
                             "  unpack('H*', encode('euc-kr', \"\\x{d55c}\")), ' ',\n"
                             "  (decode('cp1251', \"\\xcf\\xf0\\xe8\") eq \"\\x{41f}\\x{440}\\x{438}\" ? 'cyrillic' : 'bad'),"
                             " \"\\n\";\n",
         {}, {}, 0, "93fa967b c7d1 cyrillic\n", ""},
        {"unicode tables read at run time",
         "use Unicode::UCD qw(charinfo charblock); use Unicode::Collate; use charnames ();\n"
         "print charinfo(0x41)->{name}, '|', charblock(0x263a), '|', charnames::viacode(0x263a), '|',\n"
         "  join(',', Unicode::Collate->new->sort(qw(b A a B))), \"\\n\";\n",
         {}, {}, 0, "LATIN CAPITAL LETTER A|Miscellaneous Symbols|WHITE SMILING FACE|a,A,b,B\n", ""},
        {"threads", "use threads; use threads::shared;\nmy $n :shared = 0;\n"
                    "my @t = map { threads->create(sub { lock $n; $n += $_[0] }, $_) } 1 .. 5;\n"
                    "$_->join for @t; print \"$n\\n\";\n",
         {}, {}, 0, "15\n", ""},
        {"storable round trips", "use Storable qw(freeze thaw lock_store lock_retrieve);\n"
                                 "my $d = { list => [1 .. 3], s => \"x\\x{263a}\" };\n"
                                 "lock_store $d, 'data.sto'; my $r = lock_retrieve 'data.sto';\n"
                                 "my $t = thaw(freeze($d));\n"
                                 "print join(',', @{$r->{list}}), ' ', ($t->{s} eq $r->{s} && $r->{s} eq $d->{s} ? "
                                 "'same' : 'differs'), \"\\n\";\n",
         {}, {}, 0, "1,2,3 same\n", ""},
        {"getopt long", "use Getopt::Long;\nmy ($name, $count, $v) = ('', 0, 0);\n"
                        "GetOptions('name=s' => \\$name, 'count=i' => \\$count, 'v+' => \\$v) or exit 2;\n"
                        "print \"$name $count $v |@ARGV|\\n\";\n",
         {}, {"--name", "k v x", "--count=3", "-v", "-v", "rest", "more"}, 0, "k v x 3 2 |rest more|\n", ""},
        {"data section", "print while <DATA>;\nprint close(DATA) ? \"closed\\n\" : \"not closed\\n\";\n"
                         "__DATA__\nalpha\r\nbeta\n",
         {}, {}, 0, "alpha\nbeta\nclosed\n", ""},
        {"bundled file in the work directory",
         "my $work = (split /:/, $ENV{PATH})[0];\n"
         "open my $fh, '<', \"$work/conf/settings.txt\" or die \"no bundled file: $!\\n\";\n"
         "print <$fh>; print $INC[2] eq $work ? \"work directory is \\$INC[2]\\n\" : \"not \\$INC[2]\\n\";\n",
         {"-a", "settings.txt=conf/settings.txt"}, {}, 0, "colour=blue\nwork directory is $INC[2]\n", ""},
        {"module of a -I directory with AutoLoader files", "use My::Auto;\nprint My::Auto::hello(42), \"\\n\";\n",
         {"-I", "mylib"}, {}, 0, "autoloaded 42\n", ""},
        {"exit status", "print \"leaving\\n\"; exit 7;\n", {}, {}, 7, "leaving\n", ""},
        {"die", "die \"boom\\n\";\n", {}, {}, 255, "", "boom"},
        {"interpreter options", "my $x; print 'x=' . $x;\n", {"--options", "-w -l"}, {}, 0, "x=\n",
         "uninitialized"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const ProgramCase &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string script = write("case" + std::to_string(i) + ".pl", c.script);
        std::string program = pack_script(script, c.pack_args, "case" + std::to_string(i));
        if (program.empty()) continue;
        ProgramRun p = run_program(program, c.run_args);
        EXPECT_EQ(p.result.status, c.status) << p.result.err;
        EXPECT_EQ(p.out, c.out);
        if (*c.err_part)
            EXPECT_NE(p.result.err.find(c.err_part), std::string::npos) << p.result.err;
        else
            EXPECT_EQ(p.result.err, "");
        EXPECT_EQ(p.missing, std::vector<std::string>{});
    }
}

// A module loaded under a computed name escapes the compile-time scan;
// -M and --run are the remedies.
TEST_F(KvxpackTest, RunAndModuleOptionsAddRunTimeLoads) {
    std::string script = write("lazy.pl", "my $m = 'Text::' . 'Wrap';\n"
                                          "if (@ARGV) { eval \"require $m\" or die $@;\n"
                                          "  $Text::Wrap::columns = 8; print Text::Wrap::wrap('', '', 'aaa bbb ccc'), \"\\n\"; }\n");
    const std::string expected = "aaa bbb\nccc\n";

    std::string plain = pack_script(script, {}, "scan-only");
    ASSERT_FALSE(plain.empty());
    ProgramRun p = run_program(plain, {"go"});
    EXPECT_EQ(p.missing, std::vector<std::string>{"Text/Wrap.pm NOT FOUND IN MEMORY"}) << p.out;

    for (const auto &args : std::vector<std::vector<std::string>>{{"-M", "Text::Wrap"}, {"--run", "--", "go"}}) {
        SCOPED_TRACE(args[0]);
        std::string program = pack_script(script, args, "with" + args[0]);
        if (program.empty()) continue;
        ProgramRun q = run_program(program, {"go"});
        EXPECT_EQ(q.result.status, 0) << q.result.err;
        EXPECT_EQ(q.out, expected);
        EXPECT_EQ(q.missing, std::vector<std::string>{});
    }
}

struct ListedEntry {
    std::string name, cls;
    long size = 0, offset = 0;
    int enc = 0;
};

struct Listing {
    std::vector<ListedEntry> entries;
    std::string layout, exec_command;
    const ListedEntry *find(const std::string &name) const {
        for (const auto &e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
};

Listing list_program(const std::string &program) {
    RunResult r = kvxpack({"--list", program});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    auto lines = lines_of(r.out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return l;
    EXPECT_EQ(lines[0], "NAME\tCLASS\tSIZE\tENC\tOFFSET");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &s = lines[i];
        if (s.rfind("layout: ", 0) == 0) {
            l.layout = s.substr(8);
            continue;
        }
        if (s.rfind("exec command: ", 0) == 0) {
            l.exec_command = s.substr(14);
            continue;
        }
        std::istringstream in(s);
        ListedEntry e;
        std::string size, enc, offset;
        std::getline(in, e.name, '\t');
        std::getline(in, e.cls, '\t');
        std::getline(in, size, '\t');
        std::getline(in, enc, '\t');
        std::getline(in, offset, '\t');
        e.size = std::stol(size);
        e.enc = std::stoi(enc);
        e.offset = std::stol(offset);
        l.entries.push_back(e);
    }
    return l;
}

// The same program packed enciphered (the default), plain and in the legacy
// layout: all three run alike, and --list shows how each was stored.
TEST_F(KvxpackTest, PlainAndLegacyProgramsRunAndListAsStored) {
    write("note.txt", "a bundled note\n");
    std::string script = write("tour.pl", "use POSIX qw(floor);\nuse List::Util qw(sum);\n"
                                          "my $w = (split /:/, $ENV{PATH})[0];\n"
                                          "open my $fh, '<', \"$w/note.txt\" or die \"$!\\n\";\n"
                                          "print floor(2.5) + sum(1, 2), ' ', scalar <$fh>, <DATA>;\n"
                                          "__END__\ntrailer\n");
    const std::string expected = "5 a bundled note\ntrailer\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
        {"enciphered", {}}, {"plain", {"--plain"}}, {"legacy", {"--legacy"}}};
    for (const auto &v : variants) {
        SCOPED_TRACE(v.first);
        std::vector<std::string> args = v.second;
        args.insert(args.end(), {"-a", "note.txt", "--options", "-w"});
        std::string program = pack_script(script, args, v.first);
        if (program.empty()) continue;
        ProgramRun p = run_program(program);
        EXPECT_EQ(p.result.status, 0) << p.result.err;
        EXPECT_EQ(p.out, expected);
        EXPECT_EQ(p.missing, std::vector<std::string>{});

        Listing l = list_program(program);
        EXPECT_EQ(l.exec_command, "-w script/tour.pl");
        EXPECT_EQ(l.layout, v.first == "legacy" ? "legacy" : "version 6");
        const ListedEntry *s = l.find("script/tour.pl");
        const ListedEntry *so = l.find("DLL/auto/POSIX/POSIX.so");
        const ListedEntry *note = l.find("BUNDLE/note.txt");
        ASSERT_TRUE(s && so && note && l.find("POSIX.pm") && l.find("List/Util.pm"));
        EXPECT_EQ(s->cls, "memory");
        EXPECT_EQ(s->size, static_cast<long>(read_file(script).size()));
        EXPECT_EQ(so->cls, "extracted");
        EXPECT_EQ(note->cls, "extracted");
        const int enc = v.first == "plain" ? 0 : 1;
        EXPECT_EQ(s->enc, enc);
        EXPECT_EQ(so->enc, enc);
        // The data of each entry sits where the listing says.
        std::string bytes = read_file(program);
        ASSERT_LE(static_cast<size_t>(note->offset + note->size), bytes.size());
        if (enc == 0) {
            EXPECT_EQ(bytes.substr(static_cast<size_t>(note->offset), static_cast<size_t>(note->size)),
                      "a bundled note\n");
        }
        if (v.first != "legacy") {
            // Version 6 offsets are a running sum that starts with the runtime.
            EXPECT_EQ(l.entries.front().cls, "runtime");
            EXPECT_EQ(l.entries.front().offset, 0);
            for (size_t i = 1; i < l.entries.size(); ++i)
                EXPECT_EQ(l.entries[i].offset, l.entries[i - 1].offset + l.entries[i - 1].size) << l.entries[i].name;
        }
    }
}

// What a compile-time scan cannot see but a packed program loads later:
// the listing of the program shows each such file under the name the
// runtime asks for.
TEST_F(KvxpackTest, ScanAddsCompiledPartsAndLazilyLoadedFiles) {
    std::string script = write("lazy.pl", "# 2022, M2022: numbers, not an encoding\n"
                                          "use Config; use Encode (); use Math::BigInt ();\n"
                                          "open my $fh, '<', \\\"text\\n\";\n");
    std::string program = pack_script(script, {}, "lazy");
    ASSERT_FALSE(program.empty());
    Listing l = list_program(program);
    for (const char *name : {"Config_heavy.pl", "Config_git.pl", "XSLoader.pm", "DynaLoader.pm",
                             "Exporter/Heavy.pm", "Encode/Byte.pm", "Math/BigInt/Calc.pm",
                             "PerlIO/scalar.pm", "PerlIO.pm"}) {
        const ListedEntry *e = l.find(name);
        EXPECT_TRUE(e && e->cls == "memory") << name;
    }
    for (const char *name : {"DLL/auto/Encode/Encode.so", "DLL/auto/PerlIO/scalar/scalar.so"}) {
        const ListedEntry *e = l.find(name);
        EXPECT_TRUE(e && e->cls == "extracted") << name;
    }
    // The East Asian encodings (megabytes of shared objects) come only when
    // the program names one of them.
    EXPECT_EQ(l.find("Encode/JP.pm"), nullptr);
    EXPECT_EQ(l.find("DLL/auto/Encode/JP/JP.so"), nullptr);
    std::string named = write("named.pl", "use Encode;\nprint length Encode::encode('iso-2022-jp', \"\\x{3042}\");\n");
    std::string named_program = pack_script(named, {}, "named");
    ASSERT_FALSE(named_program.empty());
    Listing nl = list_program(named_program);
    for (const char *name : {"Encode/JP.pm", "Encode/KR.pm", "DLL/auto/Encode/JP/JP.so"})
        EXPECT_NE(nl.find(name), nullptr) << name;
    // Nothing of the scan itself ends up in the program.
    for (const auto &e : l.entries) EXPECT_EQ(e.name.find("Kvxpack_Scan"), std::string::npos) << e.name;
}

struct ErrorCase {
    const char *name;
    std::vector<std::string> args; // "@" stands for the good script, "!" for a script that does not compile
    int status;
    const char *err_part;
};

// Bad input: a message naming the problem, a non-zero status, and no
// program (nor a temporary file) left behind.
TEST_F(KvxpackTest, ErrorsNameTheProblemAndLeaveNoOutput) {
    const std::string good = write("good.pl", "print \"hi\\n\";\n");
    const std::string broken = write("broken.pl", "sub {\n");
    const std::string unknown = write("unknown.pl", "use No::Such::Module;\n");
    write("data.txt", "x\n");
    const std::string out = dir_ + "/prog";
    const std::vector<ErrorCase> cases = {
        {"missing script", {"no-such.pl", "-o", out}, 1, "cannot read the script no-such.pl"},
        {"script that does not compile", {broken, "-o", out}, 1, "broken.pl does not compile"},
        {"unknown module in the script", {unknown, "-o", out}, 1, "No/Such/Module.pm"},
        {"unknown -M module", {"-M", "No::Such", good, "-o", out}, 1, "module No::Such not found"},
        {"unwritable output", {good, "-o", dir_ + "/no-such-dir/prog"}, 1, "cannot write"},
        {"output is a directory", {good, "-o", dir_}, 1, "is a directory"},
        {"missing -a file", {"-a", "absent.txt", good, "-o", out}, 1, "absent.txt"},
        {"-a name leaving the work directory", {"-a", "data.txt=../x", good, "-o", out}, 1, "\"..\""},
        {"missing -I directory", {"-I", "no-such-dir", good, "-o", out}, 1, "no-such-dir"},
        {"option value in --options", {"--options", "-I dir", good, "-o", out}, 2, "\"dir\""},
        {"unknown option", {"--frobnicate", good}, 2, "unknown option --frobnicate"},
        {"no script", {"-o", out}, 2, "no script"},
        {"--list of a file without an archive", {"--list", good}, 1, "holds no archive"},
        {"--list of a missing file", {"--list", dir_ + "/absent"}, 1, "absent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = kvxpack(c.args, dir_);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("kvxpack: ", 0), 0u) << r.err;
        EXPECT_FALSE(path_exists(out));
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    }
    // The interpreter's own message comes with a script that does not compile.
    RunResult r = kvxpack({broken, "-o", out}, dir_);
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
}

TEST_F(KvxpackTest, HelpVersionAndDefaultOutputName) {
    RunResult v = kvxpack({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("kvxpack ", 0), 0u) << v.out;
    RunResult h = kvxpack({"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *word : {"--list", "--run", "-M MODULE", "-a FILE[=NAME]", "cannot see"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;

    // Without -o the program is named after the script, in the current directory.
    write("hello.pl", "print \"hello @ARGV\\n\";\n");
    RunResult r = kvxpack({"hello.pl"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    ProgramRun p = run_program(dir_ + "/hello", {"a b", "c"});
    EXPECT_EQ(p.out, "hello a b c\n");
    EXPECT_EQ(p.result.status, 0);
}

// An installed kvxpack (PREFIX/bin/kvxpack beside PREFIX/bin/kvxrun, the
// library tree in PREFIX/lib/kvx/perl5) finds both relative to itself.
TEST_F(KvxpackTest, InstalledLayoutFindsRuntimeAndLibraryBesideIt) {
    const std::string prefix = dir_ + "/prefix";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/lib/kvx");
    std::filesystem::copy_file(kvxpack_path(), prefix + "/bin/kvxpack");
    std::filesystem::copy_file(kvxrun_path(), prefix + "/bin/kvxrun");
    if (run({"/bin/cp", "-al", perl_lib_dir(), prefix + "/lib/kvx/perl5"}).status != 0)
        ASSERT_EQ(run({"/bin/cp", "-a", perl_lib_dir(), prefix + "/lib/kvx/perl5"}).status, 0);
    std::string script = write("inst.pl", "use POSIX (); print POSIX::floor(9.5), \"\\n\";\n");

    RunResult r = run({prefix + "/bin/kvxpack", "-v", script, "-o", dir_ + "/inst"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("runtime " + prefix + "/bin/kvxrun"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("library tree " + prefix + "/lib/kvx/perl5"), std::string::npos) << r.err;
    // -v says what it adds and why.
    EXPECT_NE(r.err.find("+ DLL/auto/POSIX/POSIX.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("compiled part of POSIX"), std::string::npos) << r.err;

    remove_tree(prefix);
    ProgramRun p = run_program(dir_ + "/inst");
    EXPECT_EQ(p.out, "9\n");
    EXPECT_EQ(p.missing, std::vector<std::string>{});
}

} // namespace
