#!/usr/bin/perl
# Writes QUERY_STRING bytes of a pattern in blocks ("noheader" first: output that never holds an
# empty line).
use strict;
use warnings;

binmode STDOUT;
$| = 1;
my ($mode, $size) = $ENV{QUERY_STRING} =~ /^(noheader=)?(\d+)$/ ? ($1, $2) : (undef, 0);
print "Content-Type: application/octet-stream\r\n\r\n" unless $mode;
my $block = join('', map { chr(ord('A') + ($_ * 7) % 26) } 0 .. 65535);
while ($size > 0) {
  my $part = $size < length($block) ? substr($block, 0, $size) : $block;
  print $part;
  $size -= length($part);
}
