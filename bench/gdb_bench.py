#!/usr/bin/python3
"""GDB attached and running free: the demo flashing scenario on the image,
with no debugger and with one attached that lets it run (a raw remote-protocol
client: attach, continue), best of five wall times each, from the start of
the process (attaching takes a millisecond).

usage: gdb_bench.py TAVREL_SIM IMAGE"""
import os
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def packet(payload):
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


def reply(s):
    data = b""
    while b"#" not in data or len(data) < data.index(b"#") + 3:
        data += s.recv(4096)
    return data[data.index(b"$") + 1:data.index(b"#")]


def run(sim, image, debugger, breakpoint=False):
    args = [sim, "--image", image, "--script", os.path.join(ROOT, "tests/scenarios/flash_demo.scn")]
    port = free_port()
    if debugger:
        args += ["--gdb", str(port), "--gdb-wait"]
    t0 = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if debugger:
        p.stderr.readline()  # listening
        s = socket.create_connection(("127.0.0.1", port))
        if breakpoint:  # one the run never reaches again: the reset vector's
            s.sendall(packet(b"pf"))
            pc = int.from_bytes(bytes.fromhex(reply(s).decode()), "little")
            s.sendall(b"+" + packet(b"Z1,%x,2" % pc))
            reply(s)
            s.sendall(b"+")
        s.sendall(packet(b"c"))
    p.communicate()
    t = time.perf_counter() - t0
    if debugger:
        s.close()
    return t


def main():
    sim, image = sys.argv[1:3]
    if not os.path.exists(image):
        print("gdb_bench: no image at", image, "(make target builds it); skipped")
        return 0
    free = min(run(sim, image, False) for _ in range(5))
    attached = min(run(sim, image, True) for _ in range(5))
    armed = min(run(sim, image, True, True) for _ in range(5))
    print("image, demo flashing run: %.2f s with no debugger, %.2f s with GDB attached and running (%.0f %% of the "
          "speed), %.2f s with a breakpoint set (%.0f %%)" % (free, attached, 100 * free / attached, armed,
                                                              100 * free / armed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
