#!/usr/bin/perl
# Writes its input (CONTENT_LENGTH bytes) to its output as it reads it: the request body is the
# whole CGI output, header included.
use strict;
use warnings;

binmode STDIN;
binmode STDOUT;
$| = 1;
my $left = $ENV{CONTENT_LENGTH} || 0;
while ($left > 0) {
  my $got = read(STDIN, my $block, $left < 65536 ? $left : 65536);
  last unless $got;
  print $block;
  $left -= $got;
}
