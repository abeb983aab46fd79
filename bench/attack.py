#!/usr/bin/env python3
"""A hostile peer of an HTTP port, for benchmarks on loopback only.

Holds --idle connections open without sending anything and --drip connections
that send a request head one byte per second, all from the local address
--source (a loopback address). With --addresses N it is a crowd instead: N
loopback addresses (127.2.x.y) with --slow connections each, every one sending
a whole request head and then its body one byte every 2 seconds. A connection
the server closes is opened again after --reopen seconds. Runs until SIGINT or SIGTERM, then prints one line of
counts: connections made, answered with 503, closed without an answer.
"""
import argparse
import asyncio
import resource
import signal
import sys

SLOW_HEAD = b"POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"
HEAD = b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 200 + b"\r\n\r\n"


class Counts:
    made = 0
    refused = 0
    closed = 0
    failed = 0


async def slow(args, counts, source, stop):
    """A whole head, then the body one byte every 2 s."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", args.port, local_addr=(source, 0))
        except OSError:
            counts.failed += 1
            await asyncio.sleep(args.reopen)
            continue
        counts.made += 1
        got = b""
        try:
            writer.write(SLOW_HEAD)
            while not stop.is_set():
                writer.write(b"x")
                await writer.drain()
                try:
                    chunk = await asyncio.wait_for(reader.read(4096), 2.0)
                except asyncio.TimeoutError:
                    continue
                got += chunk
                break  # answered or closed
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
        if got.startswith(b"HTTP/1.1 503"):
            counts.refused += 1
        else:
            counts.closed += 1
        if not stop.is_set():
            await asyncio.sleep(args.reopen)


async def one(args, counts, drip, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", args.port, local_addr=(args.source, 0))
        except OSError:
            counts.failed += 1
            await asyncio.sleep(args.reopen)
            continue
        counts.made += 1
        got = b""
        try:
            if drip:
                for i in range(len(HEAD)):
                    writer.write(HEAD[i:i + 1])
                    await writer.drain()
                    try:
                        chunk = await asyncio.wait_for(reader.read(4096), 1.0)
                    except asyncio.TimeoutError:
                        continue
                    got += chunk
                    break  # answered or closed
            while not stop.is_set():
                chunk = await reader.read(4096)
                if not chunk:
                    break
                got += chunk
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
        if got.startswith(b"HTTP/1.1 503"):
            counts.refused += 1
        else:
            counts.closed += 1
        if not stop.is_set():
            await asyncio.sleep(args.reopen)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--source", default="127.0.0.2")
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--drip", type=int, default=64)
    p.add_argument("--reopen", type=float, default=1.0)
    p.add_argument("--addresses", type=int, default=0)
    p.add_argument("--slow", type=int, default=32)
    args = p.parse_args()
    if not args.source.startswith("127."):
        sys.exit("attack.py: loopback sources only")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = Counts()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    if args.addresses:
        sources = [f"127.2.{a // 250}.{1 + a % 250}" for a in range(args.addresses)]
        tasks = [asyncio.create_task(slow(args, counts, s, stop)) for s in sources for _ in range(args.slow)]
    else:
        tasks = [asyncio.create_task(one(args, counts, False, stop)) for _ in range(args.idle)]
        tasks += [asyncio.create_task(one(args, counts, True, stop)) for _ in range(args.drip)]
    await stop.wait()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"connections {counts.made}, refused with 503 {counts.refused}, "
          f"closed without answer {counts.closed}, failed to connect {counts.failed}")


if __name__ == "__main__":
    asyncio.run(main())
