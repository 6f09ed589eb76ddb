// Interpreter threads load modules from the archive at the same time, and a
// thread's DATA handle is its own copy of the parent's, position included.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

using namespace kvxtest;

namespace {

constexpr int kThreads = 8;
constexpr int kModulesPerThread = 6;

TEST(StreamsThreads, EightThreadsLoadDifferentModulesAtOnceManyTimes) {
    std::string dir = make_temp_dir("streams-threads");
    kvx::ArchiveWriter w;
    std::string padding;  // enough text that a load takes more than one read
    for (int i = 0; i < 300; ++i) padding += "# padding line " + std::to_string(i) + " of the module\n";
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kModulesPerThread; ++k) {
            const std::string pkg = "T" + std::to_string(t) + "::M" + std::to_string(k);
            w.add_member("T" + std::to_string(t) + "/M" + std::to_string(k) + ".pm",
                         "package " + pkg + ";\n" + padding + "sub v { " + std::to_string(t * 100 + k) +
                             " }\n1;\n__DATA__\nnot read\n",
                         (t + k) % 2 == 0);
        }
    }
    w.add_member("main.pl", R"(use strict; use warnings; use threads;
my ($T, $K, $ROUNDS) = @ARGV;
my $first = <DATA>;
my $bad = 0;
for my $round (1 .. $ROUNDS) {
    my @thr = map { my $t = $_; threads->create(sub {
        my @r;
        for my $k (0 .. $K - 1) {
            require "T$t/M$k.pm";
            push @r, "T${t}::M$k"->v . '@' . $INC{"T$t/M$k.pm"};
        }
        push @r, scalar(<DATA>) // 'undef';
        return join ',', @r;
    }) } 0 .. $T - 1;
    for my $t (0 .. $T - 1) {
        my $got = $thr[$t]->join // 'undef';
        my $want = join ',', (map { ($t * 100 + $_) . "\@KESTRAVO_STORAGE/T$t/M$_.pm" } 0 .. $K - 1), "second\n";
        next if $got eq $want;
        $bad++;
        print "round $round thread $t: $got\n";
    }
}
print "first=$first", "rest=", scalar(<DATA>), "bad=$bad\n";
__DATA__
first
second
)");
    w.set_exec_command("-I" + perl_lib_dir() + " main.pl");  // value attached: a separate one would be taken for the script
    std::string prog = pack(w, dir);

    RunOptions o;
    o.set_env = {{"KVXDIR", dir}};
    o.timeout_seconds = 240;
    for (int run_no = 0; run_no < 3; ++run_no) {
        RunResult r = run({prog, std::to_string(kThreads), std::to_string(kModulesPerThread), "20"}, o);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.out, "first=first\nrest=second\nbad=0\n") << "run " << run_no;
        EXPECT_EQ(r.err, "");
    }
    remove_tree(dir);
}

} // namespace
