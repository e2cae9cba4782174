"""mdns_scan(0.5) with 50 boards registered by a real responder (zeroconf),
inside a network namespace of its own (re-executes itself in `unshare -n`).
Prints how many boards each scan found and how long it took.

    VUMI_PYTHON_DIR=build/python /usr/bin/python3 benchmarks/network/mdns_scan_50.py
"""
import asyncio
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

BOARDS = 50
SCANS = 10
TIMEOUT = 0.5
ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    if os.environ.get("VUMI_MDNS_NETNS") != "1":
        env = dict(os.environ, VUMI_MDNS_NETNS="1")
        sys.exit(subprocess.run(["unshare", "-n", sys.executable, __file__], env=env).returncode)
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)
    sys.path.insert(0, os.environ.get("VUMI_PYTHON_DIR", str(ROOT / "build" / "python")))
    import zederid_or
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=["127.0.0.1"])
    kind = "_vumi._udp.local."
    infos = []
    started = time.monotonic()
    for i in range(BOARDS):
        infos.append(ServiceInfo(kind, f"board-{i:02d}.{kind}", port=7000 + i, server=f"board-{i:02d}.local.",
                                 properties={"board": "lorim96", "fw": "1.0", "mac": f"00:00:00:00:00:{i:02x}"},
                                 addresses=[socket.inet_aton(f"10.9.0.{i + 1}")]))

    async def register(info):
        announced = await zc.async_register_service(info, cooperating_responders=True)
        await announced

    pending = [asyncio.run_coroutine_threadsafe(register(i), zc.loop) for i in infos]
    for f in pending:
        f.result(60)
    print(f"registered {BOARDS} boards in {time.monotonic() - started:.2f} s")
    # A responder multicasts a record at most once a second: the announcements
    # just made hold back the answers to a scan's query for that long.
    time.sleep(1.5)

    counts, elapsed = [], []
    for _ in range(SCANS):
        t0 = time.monotonic()
        found = zederid_or.mdns_scan(TIMEOUT)
        elapsed.append(time.monotonic() - t0)
        counts.append(len(found))
        # Each scan's query is answered by multicast; let the responder's
        # per-record rate limit pass before the next.
        time.sleep(1.0)
    print(f"mdns_scan({TIMEOUT}) x{SCANS}: boards found {counts} (of {BOARDS}); "
          f"all found in {sum(c == BOARDS for c in counts)}/{SCANS} scans")
    print(f"scan wall time: median {statistics.median(elapsed) * 1000:.0f} ms, "
          f"max {max(elapsed) * 1000:.0f} ms")
    for info in infos:
        zc.unregister_service(info)
    zc.close()
    sys.exit(0 if all(c == BOARDS for c in counts) else 1)


if __name__ == "__main__":
    main()
