# Runs a selection of the interpreter's own test files with kvxrun as the
# perl, from the built interpreter source tree (its t/ and lib/), and checks
# that every test passes except the few listed below, which differ because
# kvxrun's @INC holds only -I directories and its require messages point to
# the user manual.
#
# usage: kvxrun -I<tree>/lib run_core_tests.pl KVXRUN PERL_TREE [TEST ...]
use strict;
use warnings;
use TAP::Parser;

my ($kvxrun, $tree, @only) = @ARGV;
die "usage: $0 KVXRUN PERL_TREE [TEST ...]\n" unless $kvxrun && $tree && -x $kvxrun && -d "$tree/t";

# Why some results differ under kvxrun.
my $manual = "require's \"Can't locate\" message begins with a line feed and the "
           . "manual note, so patterns anchored at its start do not match";
my $dotted = "a name beginning with ./ gets the \"in \@INC\" form of the message";
my $lib    = "child perls started by the test find no modules: TestInit passes ../../lib "
           . "in PERL5LIB, which kvxrun ignores, and kvxrun has no built-in library directory";
sub because { my $why = shift; return { map { $_ => $why } @_ } }

# Test file => { test number => why it differs under kvxrun }.
my %selection = (
    # require, use, do and their messages
    't/comp/require.t'      => {},
    't/op/require_errors.t' => { %{ because($manual, 1 .. 9, 11 .. 18, 20, 22, 24, 25, 27, 29,
                                              31 .. 35, 37, 38) },
                                 %{ because($dotted, 54) } },
    't/op/do.t'             => {},
    't/op/caller.t'         => {},
    # @INC hooks and the source filters they install
    't/op/inccode.t'        => because($manual, 62),
    't/op/incfilter.t'      => {},
    'cpan/Filter-Util-Call/t/call.t' => {},
    # DATA, __END__, and the I/O layers of source handles
    't/io/data.t'           => {},
    't/io/perlio.t'         => {},
    # UTF-8 and UTF-16 source, byte-order marks
    't/comp/utf.t'          => {},
    't/op/utf8decode.t'     => {},
    't/uni/parser.t'        => {},
    # threads: cloning of handles and interpreters
    't/op/threads.t'        => {},
    'dist/threads/t/basic.t'  => {},
    'dist/threads/t/thread.t' => because($lib, 26 .. 29),
    'dist/threads/t/libc.t'   => {},
);

my @tests = @only ? @only : sort keys %selection;
delete @ENV{qw(PERL5LIB PERLLIB PERL5OPT PERL_USE_UNSAFE_INC HARNESS_ACTIVE)};
$ENV{PERL_CORE} = 1;

my ($files_failed, $n) = (0, 0);
print "1..", scalar(@tests), "\n";
for my $test (@tests) {
    $n++;
    my ($run_dir, $file, @switches);
    if ($test =~ m{^((?:cpan|dist|ext)/[^/]+)/(t/.+)$}) {
        ($run_dir, $file, @switches) = ("$tree/$1", $2, '-I../..', '-MTestInit=U2T');
    } elsif ($test =~ m{^t/(.+)$}) {
        ($run_dir, $file, @switches) = ("$tree/t", $1, '-I..', '-MTestInit');
    } else {
        ($run_dir, $file, @switches) = ("$tree/t", "../$test", '-I..', '-MTestInit=U1');
    }
    # Taint switches on the #! line must be given on the command line too.
    if (open my $fh, '<', "$run_dir/$file") {
        my $first = <$fh> // '';
        push @switches, "-$1" if $first =~ /^#!.*\bperl.*\s-\w*([tT])/;
    } else {
        print "not ok $n - $test: cannot read $run_dir/$file: $!\n";
        $files_failed++;
        next;
    }

    chdir $run_dir or die "cannot chdir to $run_dir: $!\n";
    my $parser = TAP::Parser->new({ exec => [$kvxrun, @switches, $file], merge => 1 });
    my (@failed, %passed_known, $known_failed);
    my $known = $selection{$test} || {};
    while (my $result = $parser->next) {
        next unless $result->is_test;
        my $num = $result->number;
        if (!$result->is_ok) {
            if ($known->{$num}) { $known_failed++ } else { push @failed, $num }
        } elsif ($known->{$num}) {
            $passed_known{$num} = 1;
        }
    }
    my @problems;
    push @problems, "failed: @failed" if @failed;
    # Test::More exits with the number of failures.
    push @problems, "exit status " . $parser->exit
        if $parser->exit && $parser->exit != ($known_failed || 0);
    push @problems, "wait status " . $parser->wait if $parser->wait && !$parser->exit;
    push @problems, "plan: " . join('; ', $parser->parse_errors) if $parser->parse_errors;
    push @problems, "no tests run" unless $parser->tests_run;
    if (@problems) {
        print "not ok $n - $test (", join(', ', @problems), ")\n";
        $files_failed++;
    } else {
        my @differ = sort { $a <=> $b } grep { !$passed_known{$_} } keys %$known;
        print "ok $n - $test (", $parser->tests_run, " tests",
            (@differ ? "; differ as expected: @differ" : ''), ")\n";
    }
}
exit($files_failed ? 1 : 0);
