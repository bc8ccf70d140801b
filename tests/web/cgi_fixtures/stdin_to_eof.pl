#!/usr/bin/perl
# Answers with everything on its input up to the end, whatever CONTENT_LENGTH says.
use strict;
use warnings;

binmode STDIN;
binmode STDOUT;
$| = 1;
print "Content-Type: application/octet-stream\r\n\r\n";
while (read(STDIN, my $block, 65536)) {
  print $block;
}
