"""The JSON interface of tavrel-sim --web: what it answers and what it refuses."""
import http.client
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from simproc import Sim  # noqa: E402

EXE = os.environ.get("TAVREL_SIM", "build/tavrel-sim")


def raw_request(sim, data, timeout=5):
    """Sends bytes as they are and returns all the server answers (it closes)."""
    s = socket.create_connection(("127.0.0.1", sim.port), timeout=timeout)
    try:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk
    except ConnectionResetError:
        return reply
    finally:
        s.close()


def head(method="GET", path="/api/state", host=None, extra="", body=b""):
    host = host if host is not None else "127.0.0.1"
    lines = "%s %s HTTP/1.1\r\n" % (method, path)
    if host != "-":
        lines += "Host: %s\r\n" % host
    return (lines + extra + "Connection: close\r\n\r\n").encode() + body


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.robot_state = os.path.join(cls.tmp.name, "robot.json")
        cls.lcd_log = os.path.join(cls.tmp.name, "lcd.jsonl")
        cls.sim = Sim(EXE, "--robot-state", cls.robot_state, "--lcd-log", cls.lcd_log)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.tmp.cleanup()

    def test_state_has_the_stable_fields(self):
        s = self.sim.wait_state(lambda s: "MAIN MENU" in s["lcd"]["lines"][0], 10, "the main menu")
        for line in s["lcd"]["lines"]:
            self.assertEqual(len(line), 16)
        self.assertEqual([len(r) for r in s["lcd"]["codes"]], [16, 16])
        self.assertEqual(s["lcd"]["codes"][0][3], ord("M") + 0x80)  # raw cell codes of set R
        for key in ("t", "lcd", "radio", "robot", "card", "flashing", "joystick"):
            self.assertIn(key, s)
        self.assertEqual([r["reg"] for r in s["robot"]["registers"]], [1, 2, 3, 4, 5, 6])
        self.assertEqual(s["card"], {"inserted": True, "protected": False, "has_image": True, "name": "demo card"})

    def test_inputs_reach_the_world(self):
        self.assertEqual(self.sim.post("/api/joystick", {"x": 0, "y": 4095})[0], 200)
        self.assertEqual(self.sim.state()["joystick"], {"x": 0, "y": 4095})
        self.assertEqual(self.sim.post("/api/joystick", {"x": 2048, "y": 2048})[0], 200)
        self.assertEqual(self.sim.post("/api/card", {"protected": True})[0], 200)
        self.assertTrue(self.sim.state()["card"]["protected"])
        self.assertEqual(self.sim.post("/api/card", {"inserted": False, "protected": False})[0], 200)
        self.assertFalse(self.sim.state()["card"]["inserted"])
        self.assertEqual(self.sim.post("/api/card", {"inserted": True})[0], 200)
        self.assertTrue(self.sim.state()["card"]["inserted"])
        self.assertEqual(self.sim.post("/api/robot", {"on": False})[0], 200)
        self.assertFalse(self.sim.state()["robot"]["on"])
        self.assertEqual(self.sim.post("/api/robot", {"on": True})[0], 200)
        self.assertEqual(self.sim.post("/api/sim", {"paused": True})[0], 200)
        t = self.sim.state()["t"]
        self.assertEqual(self.sim.wait_state(lambda s: s["paused"], 2, "pause")["t"], t)
        self.assertEqual(self.sim.post("/api/sim", {"paused": False, "speed": 2})[0], 200)
        self.assertEqual(self.sim.state()["speed"], 2)
        for edge in (64, 1 / 64):  # the ends of the range are in it
            self.assertEqual(self.sim.post("/api/sim", {"speed": edge})[0], 200)
            self.assertEqual(self.sim.state()["speed"], edge)
        self.sim.post("/api/sim", {"speed": 1})
        # A body of exactly the documented 1024 bytes is taken.
        self.assertEqual(self.sim.post("/api/joystick", '{"x":7,"y":2048}' + " " * 1008)[0], 200)
        self.assertEqual(self.sim.state()["joystick"]["x"], 7)
        self.sim.post("/api/joystick", {"x": 2048, "y": 2048})
        # A button pressed from a page has its contact closed until it is released.
        self.assertEqual(self.sim.post("/api/button", {"button": "JOY2", "down": True})[0], 200)
        self.assertEqual(self.sim.state()["buttons"]["held"], ["JOY2"])
        self.assertEqual(self.sim.post("/api/button", {"button": "JOY2", "down": False})[0], 200)
        self.sim.wait_state(lambda s: s["buttons"]["held"] == [], 2, "the release")

    def test_bad_requests_get_400_with_a_reason_and_the_simulator_runs_on(self):
        huge = json.dumps({"x": 1, "y": 1, "pad": "a" * 200_000})
        cases = [
            ("/api/button", "{not json", "not JSON"),
            ("/api/button", "[1, 2]", "JSON object"),
            ("/api/button", {"button": "MENU", "down": True}, "unknown button"),
            ("/api/button", {"button": "down", "down": True}, "unknown button"),
            ("/api/button", {"button": "UP"}, "missing field 'down'"),
            ("/api/button", {"button": "UP", "down": 1}, "true or false"),
            ("/api/button", {"button": "UP", "down": True, "extra": 1}, "unknown field"),
            ("/api/joystick", {"x": 4096, "y": 0}, "0 to 4095"),
            ("/api/joystick", {"x": -1, "y": 0}, "0 to 4095"),
            ("/api/joystick", {"x": 100, "y": 2048.5}, "0 to 4095"),
            ("/api/joystick", {"x": 100}, "missing field 'y'"),
            ("/api/joystick", huge, "body over"),
            ("/api/joystick", "{" * 100_000, "body over"),
            ("/api/card", {}, "give 'inserted' or 'protected'"),
            ("/api/card", {"inserted": "yes"}, "true or false"),
            ("/api/card", {"path": "/etc/passwd"}, "unknown field"),
            ("/api/robot", {"on": None}, "true or false"),
            ("/api/robot", "", "not JSON"),
            ("/api/sim", {"speed": 0}, "speed"),
            ("/api/sim", {"speed": 1e9}, "speed"),
            ("/api/sim", {"speed": 64.5}, "from 1/64 to 64"),
            ("/api/sim", {"speed": 1 / 65}, "from 1/64 to 64"),
            ("/api/joystick", '{"x":1,"y":2}' + " " * 1012, "body over 1024 bytes"),
            ("/api/record", {"stop": True}, "nothing is recorded"),
            ("/api/record", {"stop": False}, "'stop' must be true"),
            ("/api/record", {"start": True}, "unknown field"),
        ]
        t0 = self.sim.state()["t"]
        for path, body, reason in cases:
            with self.subTest(path=path, body=str(body)[:60]):
                status, text = self.sim.post(path, body)
                self.assertEqual(status, 400)
                self.assertIn(reason, text)
                self.assertEqual(text.count("\n"), 1)
        # Only JSON is taken, so other sites' pages cannot post to it unasked.
        self.assertEqual(self.sim.post("/api/button", '{"button":"UP","down":true}', "text/plain")[0], 400)
        # A body far over the server's own limit is refused too.
        status, _ = self.sim.post("/api/robot", b"a" * 2_000_000)
        self.assertEqual(status, 400)
        self.sim.wait_state(lambda s: s["t"] > t0 + 200, 5, "time to go on")
        self.assertEqual(self.sim.state()["buttons"]["held"], [])

    def test_every_watching_page_gets_the_state_and_inputs_from_all_apply(self):
        def stream():
            r = urllib.request.urlopen(self.sim.url + "/api/events", timeout=5)
            self.assertEqual(r.headers["Content-Type"], "text/event-stream")
            return r

        def next_state(r, cond):
            event = None
            for _ in range(2000):
                line = r.readline().decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: ") and event == "state":
                    s = json.loads(line[6:])
                    if cond(s):
                        return s
            self.fail("no such state on the stream")

        a, b = stream(), stream()
        try:
            next_state(a, lambda s: True)
            next_state(b, lambda s: True)
            self.sim.post("/api/joystick", {"x": 1234, "y": 10})
            for r in (a, b):
                self.assertEqual(next_state(r, lambda s: s["joystick"]["x"] == 1234)["joystick"]["y"], 10)
            self.sim.post("/api/joystick", {"x": 2048, "y": 2048})
            for r in (a, b):
                next_state(r, lambda s: s["joystick"]["x"] == 2048)
        finally:
            a.close()
            b.close()

    def test_only_the_served_paths_answer(self):
        for path in ("/nope", "/api", "/api/state/x", "/../../etc/passwd", "/index.html/..", "/sim/front/web/app.js"):
            with self.subTest(path=path):
                s = socket.create_connection(("127.0.0.1", int(self.sim.url.rsplit(":", 1)[1])), timeout=5)
                s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
                reply = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                s.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:80])
        for path in ("/", "/index.html", "/app.js", "/style.css"):
            self.assertEqual(self.sim.get(path)[0], 200)
        self.assertIn('data-lcd-line="0"', self.sim.get("/")[1])

    def test_host_and_origin_name_this_machine_and_this_page(self):
        # A page elsewhere that re-points its own name at 127.0.0.1 (DNS
        # rebinding) sends that name as Host: only this machine's own names
        # and literals are answered. A browser's Origin must be the page's.
        port = self.sim.port
        own = "http://127.0.0.1:%d" % port
        cases = [
            ("localhost", None, 200), ("localhost:%d" % port, None, 200), ("127.0.0.1", None, 200),
            ("127.0.0.1:%d" % port, None, 200), ("127.255.255.254:65535", None, 200), ("[::1]", None, 200),
            ("[::1]:%d" % port, None, 200),
            ("127.rebind.example", None, 400), ("127.0.0.1.evil.example", None, 400),
            ("[::1].evil.example", None, 400), ("[::1]evil.example", None, 400), ("evil.example:%d" % port, None, 400),
            ("localhost.evil.example", None, 400), ("localhost.", None, 400), ("127.1", None, 400),
            ("127.0.0.01", None, 400), ("128.0.0.1", None, 400), ("127.0.0.256", None, 400), ("[::2]", None, 400),
            ("[::1", None, 400), ("::1", None, 400), ("127.0.0.1:", None, 400), ("127.0.0.1:99999", None, 400),
            ("127.0.0.1:80x", None, 400), ("", None, 400), ("-", None, 400),
            ("127.0.0.1:%d" % port, own, 200), ("localhost:%d" % port, "http://localhost:%d" % port, 200),
            ("127.0.0.1:%d" % port, "http://localhost:%d" % port, 403),
            ("127.0.0.1:%d" % port, "http://evil.example", 403), ("127.0.0.1:%d" % port, "null", 403),
            ("127.0.0.1:%d" % port, "https://127.0.0.1:%d" % port, 403),
            ("127.0.0.1:%d" % port, own + ".evil.example", 403), ("127.0.0.1:%d" % port, "", 403),
        ]
        for host, origin, status in cases:
            extra = "" if origin is None else "Origin: %s\r\n" % origin
            for method, path, body in (("GET", "/api/state", b""), ("POST", "/api/joystick", b'{"x":99,"y":99}')):
                with self.subTest(host=host, origin=origin, method=method):
                    if body:
                        extra_body = extra + "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
                    else:
                        extra_body = extra
                    reply = raw_request(self.sim, head(method, path, host, extra_body, body))
                    self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                    if status == 200 and body:
                        self.sim.post("/api/joystick", {"x": 2048, "y": 2048})
                    elif body:
                        self.assertNotEqual(self.sim.state()["joystick"]["x"], 99)  # the world never saw it
        two = raw_request(self.sim, head(extra="Host: localhost\r\n"))
        self.assertTrue(two.startswith(b"HTTP/1.1 400 "), two[:200])

    def test_heads_bodies_and_types_that_no_page_sends_are_refused(self):
        json_body = b'{"x":5,"y":5}'
        cl = "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(json_body)
        fields = "".join("X-F%d: v\r\n" % i for i in range(62))  # with Host and Connection: 64
        cases = [
            (head(extra=fields), 200, ""),
            (head(extra=fields + "X-One-More: v\r\n"), 431, "64 fields"),
            (head(extra="X-Big: %s\r\n" % ("a" * 20000)), 431, "16384 bytes"),
            (head("POST", "/api/joystick", extra=cl + "Transfer-Encoding: chunked\r\n", body=json_body), 400,
             "Content-Length together with Transfer-Encoding"),
            (head("POST", "/api/joystick", extra="Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                  body=b"d\r\n" + json_body + b"\r\n0\r\n\r\n"), 411, "Content-Length"),
            (head("POST", "/api/joystick", extra=cl.replace("json", "jsonx"), body=json_body), 400, "Content-Type"),
            (head("POST", "/api/joystick", extra=cl.replace("application/json", "application/json; charset=utf-8"),
                  body=json_body), 200, ""),
            (head("POST", "/api/joystick", extra=cl + "Content-Length: %d\r\n" % len(json_body), body=json_body), 400,
             "once"),
            (head("POST", "/api/joystick", extra="Content-Type: application/json\r\nContent-Length: 1025\r\n"), 400,
             "body over 1024 bytes"),
            (head("POST", "/api/joystick", extra="Content-Type: application/json\r\nContent-Length: -1\r\n"), 400,
             "not a number"),
            (b"GET /api/state HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n", 400, "CR LF"),
            (head(extra="X-Folded: a\r\n b\r\n"), 400, "malformed"),
            (head(extra="Bad Name: v\r\n"), 400, "malformed"),
        ]
        for data, status, reason in cases:
            with self.subTest(request=data[:90]):
                reply = raw_request(self.sim, data)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                self.assertIn(reason.encode(), reply)
        self.sim.post("/api/joystick", {"x": 2048, "y": 2048})
        # A client that waits for leave to send its body gets it.
        s = socket.create_connection(("127.0.0.1", self.sim.port), timeout=5)
        s.sendall(head("POST", "/api/joystick", extra=cl + "Expect: 100-continue\r\n"))
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
        s.sendall(json_body)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))
        s.close()
        self.assertEqual(self.sim.state()["joystick"]["x"], 5)
        self.sim.post("/api/joystick", {"x": 2048, "y": 2048})

    def test_a_head_of_200000_lines_is_cut_short(self):
        # 3 MB of header lines: refused after the first 16 KiB, the rest
        # thrown away, the connection closed within a few seconds.
        s = socket.create_connection(("127.0.0.1", self.sim.port), timeout=5)
        t0 = time.monotonic()
        try:
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Line: 0123456\r\n" * 200_000)
        except OSError:
            pass  # closed before all of it was sent: as it should be
        reply = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        s.close()
        self.assertLess(time.monotonic() - t0, 4)
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 431 "), reply[:200])
        self.assertEqual(self.sim.get("/api/state")[0], 200)

    def test_zz_sigterm_writes_the_exit_files(self):
        # Runs last (unittest sorts by name): the simulator ends here.
        self.sim.wait_state(lambda s: s["t"] > 1500, 10, "the menu")
        status, out, err = self.sim.stop()
        self.assertEqual(status, 128 + signal.SIGTERM, err)  # after the files below were written
        self.assertIn("stopped by a signal at t=", out)
        with open(self.robot_state) as f:
            self.assertEqual(json.load(f)["channel"], 108)
        with open(self.lcd_log) as f:
            self.assertIn("MAIN MENU", f.read())


class Menu(unittest.TestCase):
    """Presses through the API on a simulator of its own, checked in its LCD log."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "lcd.jsonl")
        self.sim = Sim(EXE, "--lcd-log", self.log)
        self.sim.wait_state(lambda s: "Connect to" in s["lcd"]["lines"][1], 10, "the main menu")

    def tearDown(self):
        self.sim.stop()
        self.tmp.cleanup()

    def lcd_log(self):
        with open(self.log) as f:
            return [json.loads(row) for row in f]

    def test_a_button_held_for_two_seconds_is_one_press(self):
        t_down = json.loads(self.sim.post("/api/button", {"button": "DOWN", "down": True})[1])["t"]
        # Its contact stays closed all the while, also through another
        # button's press and debounce.
        for _ in range(2):
            time.sleep(0.5)
            self.sim.post("/api/button", {"button": "JOY2", "down": True})
            self.sim.post("/api/button", {"button": "JOY2", "down": False})
        end = time.monotonic() + 1
        while time.monotonic() < end:
            self.assertIn("DOWN", self.sim.state()["buttons"]["held"])
            time.sleep(0.02)
        t_up = json.loads(self.sim.post("/api/button", {"button": "DOWN", "down": False})[1])["t"]
        self.assertGreater(t_up - t_down, 1500)
        released = self.sim.wait_state(lambda s: "DOWN" not in s["buttons"]["held"], 2, "the release")
        # The contact opens at most 100 ms after, plus a step or two and the polling here.
        self.assertLessEqual(released["t"] - t_up, 250)
        self.sim.wait_state(lambda s: s["t"] > t_down + 2600, 5, "time to pass")
        after = [row["l1"] for row in self.lcd_log() if row["t"] > t_down]
        first = next(i for i, l in enumerate(after) if l.startswith("B"))
        self.assertTrue(any("Battery state" in l for l in after[first:]), after)
        self.assertFalse(any("Play music" in l or "Connect" in l for l in after[first:]), after)

    def test_the_state_shows_each_lcd_change_from_the_step_it_happened_in(self):
        self.sim.post("/api/button", {"button": "RIGHT", "down": True})
        self.sim.post("/api/button", {"button": "RIGHT", "down": False})
        samples = []
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            s = self.sim.state()
            samples.append((s["t"], s["lcd"]["lines"][0]))
            time.sleep(0.005)
        change = next(row["t"] for row in self.lcd_log() if "CONNECTION MENU" in row["l0"])
        late = [(t, l0) for t, l0 in samples if t > change + 1 and "CONNECTION MENU" not in l0]
        self.assertEqual(late, [], "LCD changed at t=%s" % change)

    def test_an_idle_stream_sends_only_changes_and_the_clock(self):
        with urllib.request.urlopen(self.sim.url + "/api/events", timeout=5) as r:
            bodies, event = [], None
            end = time.monotonic() + 2
            while time.monotonic() < end:
                line = r.readline().decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: ") and event == "state":
                    s = json.loads(line[6:])
                    s.pop("t")
                    bodies.append(s)
        repeats = sum(1 for a, b in zip(bodies, bodies[1:]) if a == b)
        self.assertLessEqual(repeats, 3, "%d pushes in 2 s, %d without a change" % (len(bodies), repeats))


class Flood(unittest.TestCase):
    """Slow and idle connections (on loopback, bounded in number and time)
    take no thread from the page; each is closed by its deadline."""

    def test_the_page_is_served_through_40_slow_and_60_idle_connections(self):
        sim = Sim(EXE)
        flood, slow, answers = [], [], {}
        stop = threading.Event()

        def dribble():  # one header line a second: never a whole head
            while not stop.wait(1.0):
                for c in slow:
                    try:
                        c.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass

        def closed(c):
            c.settimeout(0.02)
            try:
                while True:
                    data = c.recv(4096)
                    if not data:
                        return True
                    answers[id(c)] = answers.get(id(c), b"") + data
            except socket.timeout:
                return False
            except OSError:
                return True

        def first_event():
            with urllib.request.urlopen(sim.url + "/api/events", timeout=5) as r:
                for _ in range(100):
                    if r.readline().startswith(b"event: state"):
                        return json.loads(r.readline()[6:])
            self.fail("no state on the event stream")

        dribbler = threading.Thread(target=dribble)
        try:
            sim.wait_state(lambda s: s["t"] > 0, 10, "the start")
            # A page's kept-alive connection outlives the flood's: those
            # never answered go first.
            kept = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
            kept.request("GET", "/api/state")
            self.assertEqual(kept.getresponse().read()[:5], b'{"t":')
            start = time.monotonic()
            for i in range(100):
                c = socket.create_connection(("127.0.0.1", sim.port), timeout=5)
                if i >= 60:
                    c.sendall(b"GET /api/state HTTP/1.1\r\n")
                    slow.append(c)
                flood.append(c)
            dribbler.start()
            kept.request("GET", "/api/state")
            self.assertEqual(kept.getresponse().status, 200)
            kept.close()
            for _ in range(3):  # at the start of the flood, 2 s and 4 s into it
                t0 = time.monotonic()
                self.assertEqual(sim.get("/")[0], 200)
                self.assertIn("lcd", sim.state())
                self.assertIn("lcd", first_event())
                self.assertEqual(sim.post("/api/joystick", {"x": 100, "y": 100})[0], 200)
                self.assertLess(time.monotonic() - t0, 1.0, "the page waited behind the flood")
                if _ == 0:
                    # Over the cap of 32 per address the oldest went at once.
                    self.assertLessEqual(sum(not closed(c) for c in flood), 32)
                time.sleep(2)
            # By its deadline (5 s for a whole request) every one is closed;
            # one that sent part of a head is told why.
            while time.monotonic() < start + 8 and not all(closed(c) for c in flood):
                time.sleep(0.1)
            self.assertTrue(all(closed(c) for c in flood), "connections left open past the deadline")
            self.assertTrue(any(answers.get(id(c), b"").startswith(b"HTTP/1.1 408 ") for c in slow))
            self.assertEqual(sim.post("/api/joystick", {"x": 2048, "y": 2048})[0], 200)
        finally:
            stop.set()
            if dribbler.is_alive():
                dribbler.join()
            for c in flood:
                c.close()
            sim.stop()


class Options(unittest.TestCase):
    def test_web_and_other_front_ends_exclude_each_other(self):
        import subprocess
        for args, message in ((["--web", "0", "--tui"], "--web and --tui"),
                              (["--web", "0", "--headless", "--until", "10"], "--web and --headless"),
                              (["--web", "0", "--serve-radio", "/dev/null"], "--web and --serve-radio"),
                              (["--web", "70000"], "port from 0 to 65535"),
                              (["--web", "localhost:"], "port from 0 to 65535")):
            with self.subTest(args=args):
                r = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_a_failed_script_is_shown_whole_and_told_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            scn = os.path.join(tmp, "fail.scn")
            with open(scn, "w") as f:
                f.write('until lcd 0 ~ "MAIN MENU" within 5000\nexpect lcd 1 "NOT THIS"\n')
            s = Sim(EXE, "--script", scn, "--speed", "10")
            failure = s.wait_state(lambda st: "script_failure" in st, 10, "the failure")["script_failure"]
            self.assertIn('fail.scn:2: expectation failed: expect lcd 1 "NOT THIS"', failure)
            self.assertIn("line 1 reads", failure)
            self.assertIn('lcd 0: "   MAIN MENU', failure)
            self.assertIn('lcd 1: "', failure)
            status, _, err = s.stop()
            self.assertEqual(status, 1)  # the failure stands, whatever ended the run after it
            self.assertEqual(err.count("expectation failed"), 1, err)

    def test_until_ends_a_web_run(self):
        s = Sim(EXE, "--until", "300", "--speed", "4")
        s.proc.wait(timeout=10)
        status, out, _ = s.stop()
        self.assertEqual(status, 0)
        self.assertIn("stopped by --until at t=300.000 ms", out)


if __name__ == "__main__":
    unittest.main()
