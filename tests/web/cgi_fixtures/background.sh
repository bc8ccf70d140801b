#!/bin/sh
# Answers at once but leaves a process behind that keeps the output pipe open; its id goes to
# CGI_TEST_PIDFILE.
sleep 120 &
echo "$!" > "$CGI_TEST_PIDFILE.tmp"
mv "$CGI_TEST_PIDFILE.tmp" "$CGI_TEST_PIDFILE"
printf 'Content-Type: text/plain\r\n\r\nanswered'
