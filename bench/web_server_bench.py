"""Costs of the web server's front (tavrel-sim --web), in wall time on this machine:
  - GET /api/state round trips, on one kept-alive connection and on a new
    connection each, median and 99th percentile;
  - the same while 40 slow and 60 idle connections are held open (on
    loopback, reopened as the server closes them);
  - the simulator's CPU, idle at the menu, without and with that flood.
usage: web_server_bench.py TAVREL_SIM"""
import http.client
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "web"))
from simproc import Sim, cpu_share  # noqa: E402


def round_trips(port, n, keep_alive):
    times = []
    conn = None
    for _ in range(n):
        if conn is None or not keep_alive:
            if conn:
                conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        t0 = time.perf_counter()
        conn.request("GET", "/api/state")
        conn.getresponse().read()
        times.append((time.perf_counter() - t0) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


class Flood:
    """40 connections that send a header line a second, 60 that send nothing."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, slow):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        c.setblocking(False)
        if slow:
            c.sendall(b"GET /api/state HTTP/1.1\r\n")
        return c

    def run(self):
        conns = [(self.open(i >= 60), i >= 60) for i in range(100)]
        while not self.stop.wait(1.0):
            for k, (c, slow) in enumerate(conns):
                try:
                    if c.recv(4096) == b"":
                        raise OSError
                    raise OSError  # an answer (408): closed after it
                except BlockingIOError:
                    pass
                except OSError:
                    c.close()
                    conns[k] = (self.open(slow), slow)
                    continue
                if slow:
                    try:
                        c.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        for c, _ in conns:
            c.close()

    def end(self):
        self.stop.set()
        self.thread.join()


def main():
    sim = Sim(sys.argv[1])
    try:
        sim.wait_state(lambda s: "MAIN MENU" in s["lcd"]["lines"][0], 10, "the main menu")
        print("Web server (GET /api/state round trips, ms: median / 99th percentile):")
        idle_cpu = cpu_share(sim.proc.pid, 5)
        for label in ("kept alive", "a new connection each"):
            med, p99 = round_trips(sim.port, 300, label == "kept alive")
            print("  %-44s %6.2f / %6.2f" % (label, med, p99))
        flood = Flood(sim.port)
        try:
            time.sleep(1)
            flood_cpu = cpu_share(sim.proc.pid, 5)
            for label in ("kept alive", "a new connection each"):
                med, p99 = round_trips(sim.port, 300, label == "kept alive")
                print("  %-44s %6.2f / %6.2f" % (label + ", 40 slow + 60 idle open", med, p99))
        finally:
            flood.end()
        print("  simulator CPU, idle menu: %.1f %% of a core; with the flood held open: %.1f %%" % (idle_cpu, flood_cpu))
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
