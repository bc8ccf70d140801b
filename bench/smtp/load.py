#!/usr/bin/env python3
"""The mail benchmark's clients: CLIENTS concurrent SMTP clients hand MESSAGES messages to a
server, and the sink (sink.py) is watched until every one of them has arrived there.

  load.py send --port P --sink S --messages N [--clients 16] [--mode per-message|session]
               [--size BYTES] [--tag RUN] [--no-wait]
      Prints one line of JSON: the seconds until the server had accepted every message (its 250
      after the data) and until the sink had them all, and what the sink counted. Every message
      carries a tag of its own; the sink counts distinct tags, so a message lost or delivered
      twice shows. --no-wait: only the acceptance (the smart host is down).
  load.py wait --sink S --messages N [--timeout SECONDS]
      Waits until the sink has N distinct messages; prints the seconds it took and the counts.

Modes: "per-message" opens a new connection for each message, as an application's mail() does
through msmtp; "session" keeps one connection per client and sends its messages one after the
other on it.
"""
import argparse
import asyncio
import json
import sys
import time

SENDER = "app@bench.example"
RECIPIENT = "someone@bench.example"


def message(tag, size):
    head = ("From: Bench application <%s>\r\nTo: <%s>\r\nSubject: Order %s confirmed\r\n"
            "Message-ID: <%s@bench.example>\r\nX-Bench-Tag: %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n" % (SENDER, RECIPIENT, tag, tag, tag))
    line = "Thank you for your order. This line stands for the text of an ordinary notice.\r\n"
    body = line * max(1, (size - len(head)) // len(line))
    return (head + body).encode()


class Client:
    """One SMTP conversation, a reply awaited after each command (no pipelining)."""

    async def open(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        await self.reply("220")
        self.writer.write(b"EHLO bench.example\r\n")
        await self.reply("250")

    async def reply(self, expected):
        while True:
            line = await self.reader.readline()
            if not line:
                raise ConnectionError("the server closed the connection")
            if line[3:4] != b"-":
                break
        if not line.startswith(expected.encode()):
            raise RuntimeError("expected %s, got %r" % (expected, line))
        return line

    async def send(self, data):
        for command, expected in ((b"MAIL FROM:<%s>\r\n" % SENDER.encode(), "250"),
                                  (b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(), "25"), (b"DATA\r\n", "354")):
            self.writer.write(command)
            await self.reply(expected)
        self.writer.write(data + b"\r\n.\r\n")
        await self.reply("250")

    async def close(self):
        try:
            self.writer.write(b"QUIT\r\n")
            await self.reply("221")
        finally:
            self.writer.close()


async def sink_command(port, command):
    """The sink's reply to one of its commands; the sink may still be starting (10 s)."""
    for attempt in range(1000):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            break
        except ConnectionRefusedError:
            if attempt == 999:
                raise
            await asyncio.sleep(0.01)
    try:
        await reader.readline()
        writer.write(command + b"\r\n")
        return (await reader.readline()).split()
    finally:
        writer.close()


async def sink_counts(port):
    """(messages, distinct tags, recipients) the sink counted."""
    fields = await sink_command(port, b"XSTAT")
    return int(fields[1]), int(fields[2]), int(fields[3])


async def sink_reset(port):
    await sink_command(port, b"XRESET")


async def wait_for_sink(port, count, started, timeout):
    """Seconds from started until the sink holds count distinct messages; None on time-out."""
    while True:
        _, distinct, _ = await sink_counts(port)
        if distinct >= count:
            return time.monotonic() - started
        if time.monotonic() - started > timeout:
            return None
        await asyncio.sleep(0.01)


async def send(args):
    if not args.no_wait:
        await sink_reset(args.sink)
    data = [message("%s-%d" % (args.tag, n), args.size) for n in range(args.messages)]
    next_message = iter(range(args.messages))
    failures = []

    async def per_message():
        for n in next_message:
            client = Client()
            try:
                await client.open(args.port)
                await client.send(data[n])
                await client.close()
            except (OSError, RuntimeError) as error:
                failures.append(str(error))

    async def session():
        client = Client()
        await client.open(args.port)
        for n in next_message:
            await client.send(data[n])
        await client.close()

    started = time.monotonic()
    work = per_message if args.mode == "per-message" else session
    await asyncio.gather(*(work() for _ in range(args.clients)))
    accepted = time.monotonic() - started
    result = {"messages": args.messages, "accept_s": round(accepted, 3), "failures": len(failures)}
    if failures:
        result["first_failure"] = failures[0]
    if not args.no_wait:
        delivered = await wait_for_sink(args.sink, args.messages - len(failures), started, args.timeout)
        result["deliver_s"] = None if delivered is None else round(delivered, 3)
    if not args.no_wait:
        result["sink"] = await sink_counts(args.sink)
    return result


async def wait(args):
    started = time.monotonic()
    seconds = await wait_for_sink(args.sink, args.messages, started, args.timeout)
    return {"wait_s": None if seconds is None else round(seconds, 3), "sink": await sink_counts(args.sink)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=("send", "wait"))
    parser.add_argument("--port", type=int)
    parser.add_argument("--sink", type=int, required=True)
    parser.add_argument("--messages", type=int, required=True)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--mode", choices=("per-message", "session"), default="per-message")
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--tag", default="m")
    parser.add_argument("--no-wait", action="store_true")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    result = asyncio.run(send(args) if args.command == "send" else wait(args))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
