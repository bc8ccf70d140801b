#!/usr/bin/env python3
"""A fast SMTP sink for the mail benchmark: the smart host both servers deliver to. It takes every
message at once (250 to each command, PIPELINING offered, no TLS, no authentication) and keeps
only each message's benchmark tag (its "X-Bench-Tag" header), so it can say how many distinct
messages arrived and how many came twice.

Two commands of its own, on any connection:
  XSTAT   "250 <messages> <distinct tags> <recipients>"
  XRESET  forgets everything counted so far ("250 reset")

Usage: sink.py PORT   (listens on 127.0.0.1:PORT until it is ended)
"""
import asyncio
import re
import sys

TAG = re.compile(rb"^X-Bench-Tag: *(\S+)", re.MULTILINE | re.IGNORECASE)
EHLO = b"250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n"


class Counts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.messages, self.recipients, self.tags = 0, 0, set()


COUNTS = Counts()


class Session(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.buffer, self.data, self.recipients = transport, b"", None, 0
        transport.write(b"220 sink ESMTP\r\n")

    def data_received(self, chunk):
        self.buffer += chunk
        replies = []
        while True:
            if self.data is not None:
                end = self.buffer.find(b"\r\n.\r\n")
                if end < 0:
                    break
                message, self.buffer = self.buffer[:end], self.buffer[end + 5:]
                found = TAG.search(message)
                COUNTS.messages += 1
                COUNTS.recipients += self.recipients
                if found:
                    COUNTS.tags.add(found.group(1))
                self.data, self.recipients = None, 0
                replies.append(b"250 2.0.0 taken\r\n")
                continue
            end = self.buffer.find(b"\r\n")
            if end < 0:
                break
            line, self.buffer = self.buffer[:end], self.buffer[end + 2:]
            verb = line[:4].upper()
            if verb == b"EHLO":
                replies.append(EHLO)
            elif verb == b"RCPT":
                self.recipients += 1
                replies.append(b"250 2.1.5 ok\r\n")
            elif verb == b"DATA":
                self.data = b""
                # The message may have come in the same read (DATA's reply is not awaited with
                # PIPELINING): the end marker is searched from the line break before it.
                self.buffer = b"\r\n" + self.buffer
                replies.append(b"354 go on\r\n")
            elif verb == b"QUIT":
                replies.append(b"221 2.0.0 bye\r\n")
                self.transport.write(b"".join(replies))
                self.transport.close()
                return
            elif verb == b"XSTA":
                replies.append(b"250 %d %d %d\r\n" % (COUNTS.messages, len(COUNTS.tags), COUNTS.recipients))
            elif verb == b"XRES":
                COUNTS.reset()
                replies.append(b"250 reset\r\n")
            else:  # HELO, MAIL, RSET, NOOP
                replies.append(b"250 ok\r\n")
        if replies:
            self.transport.write(b"".join(replies))


async def main(port):
    server = await asyncio.get_running_loop().create_server(Session, "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
