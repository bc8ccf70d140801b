#!/usr/bin/perl
# Reads CONTENT_LENGTH bytes of input as a CGI program must, and answers with their count and
# SHA-256. Its process id goes to CGI_TEST_PIDFILE first, so a test can watch it end.
use strict;
use warnings;
use Digest::SHA;

if (open(my $pids, '>', "$ENV{CGI_TEST_PIDFILE}.tmp")) {
  print $pids "$$\n";
  close $pids;
  rename "$ENV{CGI_TEST_PIDFILE}.tmp", $ENV{CGI_TEST_PIDFILE};
}
binmode STDIN;
my $left = $ENV{CONTENT_LENGTH} // 0;
my $sha = Digest::SHA->new(256);
my $count = 0;
while ($left > 0) {
  my $got = read(STDIN, my $block, $left < 65536 ? $left : 65536);
  last if !$got;
  $sha->add($block);
  $count += $got;
  $left -= $got;
}
print "Content-Type: text/plain\r\n\r\n", $count, " ", $sha->hexdigest;
