#!/usr/bin/perl
# Prints the benchmark table from the files bench/run.sh leaves in its work
# directory: times_*.txt (lines "NAME WALL CPU MAXRSS" from bench/alternate)
# and rss_*.txt (peak resident memory in KiB from /usr/bin/time -f %M).
# Every figure is a median; ratios are kvx over the reference, measured in
# the same alternating run.
use strict;
use warnings;

my ($dir, $big_bytes, $sizes, $members) = @ARGV;
die "usage: report.pl DIR BIG_BYTES SIZES MEMBERS\n" unless defined $members;
my %size = map { split /=/ } split ' ', $sizes;
my %lines = map { split /=/ } split ' ', $members;

sub median {
    my @v = sort { $a <=> $b } @_;
    die "report.pl: no measurements\n" unless @v;
    return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
}

# group => name => { wall => median, cpu => median, n => count }
my %t;
for my $group (qw(hello forty big)) {
    my (%wall, %cpu);
    open my $fh, '<', "$dir/times_$group.txt" or die "report.pl: $dir/times_$group.txt: $!\n";
    while (<$fh>) {
        my ($name, $w, $c) = split;
        push @{ $wall{$name} }, $w;
        push @{ $cpu{$name} }, $c;
    }
    $t{$group}{$_} = { wall => median(@{ $wall{$_} }), cpu => median(@{ $cpu{$_} }), n => scalar @{ $wall{$_} } }
        for keys %wall;
}
my %rss;
for my $name (qw(perl_hello hello perl_forty forty)) {
    open my $fh, '<', "$dir/rss_$name.txt" or die "report.pl: $dir/rss_$name.txt: $!\n";
    my @v = grep { /^\d+$/ } map { s/\s+$//r } <$fh>;
    $rss{$name} = median(@v);
}

my @rows;
sub ms { sprintf '%.1f ms', 1000 * $_[0] }
sub verdict { my ($ratio, $target) = @_; $ratio <= $target ? 'met' : 'MISSED' }
sub timed_row {
    my ($label, $group, $kvx, $ref, $target, $note) = @_;
    my ($k, $r) = ($t{$group}{$kvx}, $t{$group}{$ref});
    my $wall = $k->{wall} / $r->{wall};
    my $cpu = $k->{cpu} / $r->{cpu};
    push @rows, [$label, ms($k->{wall}) . ' (cpu ' . ms($k->{cpu}) . ')', ms($r->{wall}) . ' (cpu ' . ms($r->{cpu}) . ')',
                 sprintf('%.3f', $wall), sprintf('%.3f', $cpu),
                 defined $target ? "<= $target: " . verdict($wall, $target) . ' (cpu: ' . verdict($cpu, $target) . ')' : '-',
                 $note // ''];
}

timed_row('1. hello world: packed vs perl hello.pl', hello => 'hello', 'perl_hello', 1.05);

my $f = $t{forty};
my $share_wall = ($f->{forty}{wall} - $f->{forty_disk}{wall}) / $f->{forty}{wall};
my $share_cpu = ($f->{forty}{cpu} - $f->{forty_disk}{cpu}) / $f->{forty}{cpu};
timed_row('2. 40 modules: packed vs perl forty.pl', forty => 'forty', 'perl_forty', 1.05,
          sprintf('extracting shared objects: %.1f%% of wall, %.1f%% of cpu (packed %s vs same program loading them from disk %s)',
                  100 * $share_wall, 100 * $share_cpu, ms($f->{forty}{wall}), ms($f->{forty_disk}{wall})));

my $extra = $lines{forty_pad} - $lines{forty};
timed_row("3. start-up with $extra extra members vs without", forty => 'forty_pad', 'forty', 1.05);
push @rows, ["3. size with $extra extra members vs without", "$size{forty_pad} bytes", "$size{forty} bytes",
             sprintf('%.3f', $size{forty_pad} / $size{forty}), '-',
             '<= 1.05: ' . verdict($size{forty_pad} / $size{forty}, 1.05),
             sprintf('+%d bytes, %.0f per member; kvxrun alone %d bytes', $size{forty_pad} - $size{forty},
                     ($size{forty_pad} - $size{forty}) / $extra, $size{kvxrun})];

my $b = $t{big};
my $mb = $big_bytes / 1e6;
my $net = $b->{bundled}{wall} - $b->{hello}{wall};
timed_row(sprintf('4. %d MiB enciphered bundled file: packed vs cp+rm', $big_bytes / 2**20), big => 'bundled', 'cp', undef,
          sprintf('extraction %.0f MB/s (net of packed hello-world start-up %s), cp+rm %.0f MB/s',
                  $mb / $net, ms($b->{hello}{wall}), $mb / $b->{cp}{wall}));

for (['hello world', 'hello', 'perl_hello'], ['40 modules', 'forty', 'perl_forty']) {
    my ($what, $k, $r) = @$_;
    my $ratio = $rss{$k} / $rss{$r};
    push @rows, ["5. peak RSS, $what: packed vs perl", "$rss{$k} KiB", "$rss{$r} KiB", sprintf('%.3f', $ratio), '-',
                 '<= 1.10: ' . verdict($ratio, 1.10), ''];
}
if ($t{hello}{pp_hello}) {
    timed_row('6. pp hello world vs perl hello.pl', hello => 'pp_hello', 'perl_hello');
    timed_row('6. pp 40 modules vs perl forty.pl', forty => 'pp_forty', 'perl_forty');
} else {
    push @rows, ['6. pp (PAR::Packer)', 'not installed', '', '', '', '-', 'rows 1 and 2 for pp are shown when pp is installed'];
}

my @head = ('row', 'kvx (median)', 'reference (median)', 'ratio wall', 'ratio cpu', 'target', 'notes');
print '| ', join(' | ', @head), " |\n";
print '|', join('|', map { '---' } @head), "|\n";
print '| ', join(' | ', @$_), " |\n" for @rows;

my ($cpu_model, $cores) = ('', 0);
if (open my $fh, '<', '/proc/cpuinfo') {
    while (<$fh>) {
        $cpu_model ||= $1 if /^model name\s*:\s*(.*)/;
        ++$cores if /^processor\s*:/;
    }
}
chomp(my $kernel = `uname -r`);
chomp(my $load = `cut -d' ' -f1-3 /proc/loadavg`);
printf "\nmachine: %s, %s cores, Linux %s, load average at the end %s\n", $cpu_model, $cores, $kernel, $load;
printf "alternating rounds: %d (hello world), %d (40 modules), %d (64 MiB); medians; cpu = user + system time\n",
    $t{hello}{hello}{n}, $t{forty}{forty}{n}, $t{big}{bundled}{n};
