"""The JSON interface of tavrel-sim --web: what it answers and what it refuses."""
import json
import os
import socket
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from simproc import Sim  # noqa: E402

EXE = os.environ.get("TAVREL_SIM", "build/tavrel-sim")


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
        self.sim.post("/api/sim", {"speed": 1})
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
        # Bound to loopback, it answers only to loopback names.
        for host, status in (("evil.example:80", b"400"), ("localhost:1", b"200"), ("[::1]:1", b"200")):
            s = socket.create_connection(("127.0.0.1", int(self.sim.url.rsplit(":", 1)[1])), timeout=5)
            s.sendall(("GET /api/state HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 " + status), host)
            s.close()
        for path in ("/", "/index.html", "/app.js", "/style.css"):
            self.assertEqual(self.sim.get(path)[0], 200)
        self.assertIn('data-lcd-line="0"', self.sim.get("/")[1])

    def test_zz_sigterm_writes_the_exit_files(self):
        # Runs last (unittest sorts by name): the simulator ends here.
        self.sim.wait_state(lambda s: s["t"] > 1500, 10, "the menu")
        status, out, err = self.sim.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("stopped at t=", out)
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

    def test_until_ends_a_web_run(self):
        s = Sim(EXE, "--until", "300", "--speed", "4")
        s.proc.wait(timeout=10)
        status, out, _ = s.stop()
        self.assertEqual(status, 0)
        self.assertIn("stopped by --until at t=300.000 ms", out)


if __name__ == "__main__":
    unittest.main()
