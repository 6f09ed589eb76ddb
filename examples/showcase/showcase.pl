#!/usr/bin/perl
# A tour of what a packed program does: modules with compiled parts (POSIX,
# Storable), a pure-Perl module (JSON::PP), interpreter threads, a DATA
# section and a data file bundled with "kvxpack -a".
use strict;
use warnings;
use POSIX qw(floor strftime);
use Storable qw(freeze thaw);
use JSON::PP ();
use threads;

printf "%-10s running as %s with arguments: %s\n", 'program:', $0, @ARGV ? "@ARGV" : '(none)';
printf "%-10s floor(7.9) = %d, day 0 was %s\n", 'POSIX:', floor(7.9), strftime('%A %d %B %Y', gmtime 0);

my $original = { name => 'kvx', primes => [2, 3, 5, 7, 11] };
my $copy = thaw(freeze($original));
printf "%-10s a frozen and thawed copy holds %d primes of %s\n", 'Storable:', scalar @{ $copy->{primes} },
    $copy->{name};

printf "%-10s %s\n", 'JSON::PP:', JSON::PP->new->canonical->encode($copy);

my @workers = map { my $n = $_; threads->create(sub { $n * $n }) } 1 .. 4;
printf "%-10s four threads computed the squares %s\n", 'threads:', join(' ', map { $_->join } @workers);

chomp(my @lines = <DATA>);
printf "%-10s %d lines, the last one: %s\n", 'DATA:', scalar @lines, $lines[-1];

# A bundled file is extracted into the work directory, which the launcher
# puts first in PATH (and on @INC). Unpacked, it lies beside the script.
my @dirs = ((split /:/, $ENV{PATH} // '')[0], ($0 =~ m{^(.*)/} ? $1 : '.'));
my ($dir) = grep { defined && -f "$_/greeting.txt" } @dirs;
die "greeting.txt is neither in the work directory nor beside the script\n" unless $dir;
open my $fh, '<', "$dir/greeting.txt" or die "cannot open $dir/greeting.txt: $!\n";
my $greeting = <$fh>;
close $fh;
printf "%-10s %s", 'bundled:', $greeting;

__DATA__
The archive holds the script and every module it needs.
Shared objects are extracted into a private work directory.
Everything else is read from memory.
