#!/bin/sh
# Runs past any time-out, with a helper process in its group; both ids go to CGI_TEST_PIDFILE.
# With the query "talk" it begins its answer first.
sleep 120 &
echo "$$ $!" > "$CGI_TEST_PIDFILE.tmp"
mv "$CGI_TEST_PIDFILE.tmp" "$CGI_TEST_PIDFILE"
if [ "$QUERY_STRING" = "talk" ]; then
  printf 'Content-Type: text/plain\r\n\r\nstarted'
fi
sleep 120
