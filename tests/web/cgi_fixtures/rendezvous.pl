#!/usr/bin/perl
# Two requests meet here: each marks its arrival and waits for the other (QUERY_STRING names it),
# so both can only answer when the server runs them at the same time.
use strict;
use warnings;
use Time::HiRes qw(sleep);

my ($me, $other) = split /&/, $ENV{QUERY_STRING};
my $folder = $ENV{CGI_TEST_FOLDER};
open(my $mark, '>', "$folder/$me.arrived") or die "mark: $!";
close $mark;
my $waited = 0;
until (-e "$folder/$other.arrived") {
  sleep(0.01);
  $waited += 0.01;
  last if $waited > 10;
}
print "Content-Type: text/plain\r\n\r\n", (-e "$folder/$other.arrived") ? "met $other" : "alone";
