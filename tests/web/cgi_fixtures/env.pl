#!/usr/bin/perl
# Dumps what the program was given: its environment in order (NUL after each entry, exactly as
# the kernel holds it), its working folder and its arguments.
use strict;
use warnings;
use Cwd qw(getcwd);

binmode STDOUT;
open(my $environ, '<', "/proc/$$/environ") or die "environ: $!";
binmode $environ;
local $/;
my $entries = <$environ>;
close $environ;
print "Content-Type: application/octet-stream\r\n\r\n";
print $entries;
print "#CWD=", getcwd(), "\0";
print "#ARGC=", scalar(@ARGV), "\0";
print "#ARG=$_\0" for @ARGV;
print STDERR "environment dumped\n";
