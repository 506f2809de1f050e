"""Starts tavrel-sim --web on a free port and talks to its JSON interface."""
import json
import os
import re
import subprocess
import time
import urllib.error
import urllib.request


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_share(pid, seconds):
    """A process's CPU use over the next `seconds`, in percent of one core."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100


class Sim:
    def __init__(self, exe, *args, web="127.0.0.1:0"):
        self.proc = subprocess.Popen([exe, "--web", web, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("no address printed: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%s" % m.group(1)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as r:
            return r.status, r.read().decode()

    def state(self):
        return json.loads(self.get("/api/state")[1])

    def post(self, path, body, content_type="application/json"):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        if isinstance(data, str):
            data = data.encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST",
                                     headers={"Content-Type": content_type})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def wait_state(self, cond, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.state()
            if cond(s):
                return s
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what + "; state: " + json.dumps(self.state())[:600])

    def stop(self):
        """SIGTERM, as a service manager would; returns (exit status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err
