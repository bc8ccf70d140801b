#!/usr/bin/perl
# Never reads its input; answers with QUERY_STRING bytes of "x" and ends.
use strict;
use warnings;

binmode STDOUT;
my $size = $ENV{QUERY_STRING} =~ /^(\d+)$/ ? $1 : 10;
print "Content-Type: text/plain\r\n\r\n", "x" x $size;
