"""The page on a phone and in a narrow window (headless Chromium): every
control inside the screen and big enough for a finger, nothing scrolling
sideways, a touch that holds a button and drags the stick; the page saying
when the simulator is gone or paused; and a session recorded on the page
that replays with the same LCD log."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from simproc import Sim  # noqa: E402

EXE = os.environ.get("TAVREL_SIM", "build/tavrel-sim")
SHOTS = os.environ.get("TAVREL_WEB_SHOTS", ".")
IMAGE = os.environ.get("TAVREL_IMAGE", "")  # set: the recording test runs the image
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    webdriver = None


def browser(width, height, touch):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=%d,%d" % (width, height),
              "--disable-dev-shm-usage", "--no-first-run"):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 2 if touch else 1, "mobile": touch})
    if touch:
        d.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    return d


class PageDriver:
    def __init__(self, driver, sim):
        self.d, self.sim = driver, sim

    def lcd(self, n):
        return self.d.find_element(By.CSS_SELECTOR, '[data-lcd-line="%d"]' % n).get_attribute("textContent")

    def reg(self, n):
        return self.d.find_element(By.CSS_SELECTOR, '[data-robot-register="%d"]' % n).get_attribute("textContent")

    def until(self, cond, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.02)
        raise AssertionError("timed out waiting for %s; LCD %r / %r" % (what, self.lcd(0), self.lcd(1)))

    def until_lcd(self, n, text, timeout=10):
        self.until(lambda: text in self.lcd(n), timeout, "%r on line %d" % (text, n))

    def centre(self, el):
        """The element's centre in viewport pixels, scrolled into view first."""
        return self.d.execute_script("""
            arguments[0].scrollIntoView({block: 'center'});
            const r = arguments[0].getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2, r.width];""", el)

    def touch(self, kind, x, y):
        points = [] if kind == "touchEnd" else [{"x": x, "y": y, "id": 1}]
        self.d.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    def touch_hold(self, name, seconds):
        x, y, _ = self.centre(self.d.find_element(By.CSS_SELECTOR, '[data-button="%s"]' % name))
        self.touch("touchStart", x, y)
        time.sleep(seconds)
        self.touch("touchEnd", x, y)

    def click(self, name):
        el = self.d.find_element(By.CSS_SELECTOR, '[data-button="%s"]' % name)
        ActionChains(self.d).click(el).perform()

    def walk_to_driving(self, press):
        for button, line, text in (("RIGHT", 0, "CONNECTION MENU"), ("RIGHT", 0, "RADIO MENU"),
                                   ("DOWN", 1, "Scan for"), ("DOWN", 1, "Select a robot"),
                                   ("RIGHT", 0, "SELECT ROBOT"), ("RIGHT", 0, "SELECT CHANNEL")):
            press(button)
            self.until_lcd(line, text)
        self.until_lcd(1, "108")
        press("RIGHT")
        self.until_lcd(0, "ROBOT MENU", 20)
        self.until_lcd(1, "Start the robot")
        press("RIGHT")
        self.until_lcd(1, "Stop the robot", 10)
        self.until(lambda: self.reg(2) == "136", 5, "the drive loop")


def tap(page):
    return lambda name: page.touch_hold(name, 0.05)


class Screens(unittest.TestCase):
    def check_fits(self, page, width, one_column):
        d = page.d
        wide = d.execute_script("""
            return [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5)
                   .map((el) => el.id || el.tagName).slice(0, 5);""")
        self.assertEqual(wide, [])
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), width)
        boxes = d.execute_script("""
            const out = [];
            for (const el of document.querySelectorAll('button, select, a, label.check, #stick, canvas, #lcd')) {
              if (el.offsetParent === null) continue;  // not shown
              const r = el.getBoundingClientRect();
              out.push([el.id || el.dataset.button || el.tagName, r.left, r.right, r.width, r.height,
                        el.matches('button, select, a, label.check')]);
            }
            return out;""")
        self.assertGreater(len(boxes), 15)
        for name, left, right, w, h, control in boxes:
            with self.subTest(control=name, width=width):
                self.assertGreaterEqual(left, -0.5)
                self.assertLessEqual(right, width + 0.5)
                if control:
                    self.assertGreaterEqual(min(w, h), 44 - 0.5)
        handset = d.find_element(By.ID, "handset").rect
        far = d.find_element(By.ID, "far-end").rect
        if one_column:
            self.assertGreaterEqual(far["y"], handset["y"] + handset["height"] - 1)
        else:
            self.assertGreater(far["x"], handset["x"] + handset["width"] - 1)

    def assert_knob_inside(self, d, stick):
        """The knob lies inside the round pad."""
        knob, pad = d.find_element(By.ID, "knob").rect, stick.rect
        cx, cy = knob["x"] + knob["width"] / 2, knob["y"] + knob["height"] / 2
        r = ((cx - pad["x"] - pad["width"] / 2) ** 2 + (cy - pad["y"] - pad["height"] / 2) ** 2) ** .5
        self.assertLessEqual(r + knob["width"] / 2, pad["width"] / 2 + 1)

    def test_phone_and_narrow_window(self):
        for width, height, touch in ((360, 740, True), (800, 600, False), (320, 640, True)):
            with self.subTest(width=width):
                d = browser(width, height, touch)
                sim = Sim(EXE)
                try:
                    d.get(sim.url + "/")
                    page = PageDriver(d, sim)
                    page.until_lcd(1, "Connect to a rob", 10)
                    self.assertEqual(d.find_element(By.ID, "engine").text, "host port")
                    self.check_fits(page, width, width < 720)
                    # Held 1 s, by a finger or the mouse, DOWN is one press.
                    if touch:
                        page.touch_hold("DOWN", 1.0)
                    else:
                        down = d.find_element(By.CSS_SELECTOR, '[data-button="DOWN"]')
                        ActionChains(d).click_and_hold(down).pause(1).release().perform()
                    page.until_lcd(1, "Battery state", 3)
                    time.sleep(1.0)
                    self.assertIn("Battery state", page.lcd(1))
                    page.click("UP") if not touch else page.touch_hold("UP", 0.05)
                    page.until_lcd(1, "Connect to a rob", 5)
                    if width == 360:
                        # Driving, the stick dragged by a finger to the pad's left edge.
                        page.walk_to_driving(tap(page))
                        stick = d.find_element(By.ID, "stick")
                        x, y, w = page.centre(stick)
                        page.touch("touchStart", x, y)
                        for k in range(1, 9):
                            page.touch("touchMove", x - w / 2 * k / 8, y)
                            time.sleep(0.03)
                        page.until(lambda: page.reg(2) == "248", 3, "register 2 at 248")
                        self.assertEqual(sim.state()["robot"]["registers"][1]["value"], 248)
                        self.assertEqual(d.find_element(By.ID, "stick-x").text, "0")
                        self.assert_knob_inside(d, stick)
                        # Down the diagonal to the box's corner: the ring's diagonal is
                        # the square's corner, and the knob stays on the ring.
                        for k in range(1, 9):
                            page.touch("touchMove", x - w / 2, y + w / 2 * k / 8)
                            time.sleep(0.03)
                        page.until(lambda: d.find_element(By.ID, "stick-y").text == "0", 3, "y at 0")
                        self.assertEqual(d.find_element(By.ID, "stick-x").text, "0")
                        self.assert_knob_inside(d, stick)
                        page.touch("touchMove", x - w / 2, y)
                        time.sleep(2)
                        d.execute_script("window.scrollTo(0, 0)")
                        page.touch("touchEnd", x, y)
                        page.until(lambda: page.reg(2) == "136", 3, "register 2 back at 136")
                    d.execute_script("window.scrollTo(0, 0)")
                    if width != 320:
                        d.save_screenshot(os.path.join(SHOTS, "web-%dx%d.png" % (width, height)))
                finally:
                    d.quit()
                    status, _, err = sim.stop()
                    self.assertEqual(status, 128 + signal.SIGTERM, err)  # ended by SIGTERM, as every run

    def test_the_page_says_when_the_simulator_is_gone_or_paused(self):
        d = browser(800, 600, False)
        sim = Sim(EXE)
        try:
            d.get(sim.url + "/")
            page = PageDriver(d, sim)
            page.until_lcd(1, "Connect to a rob", 10)
            banner = d.find_element(By.ID, "banner")
            down = d.find_element(By.CSS_SELECTOR, '[data-button="DOWN"]')
            self.assertFalse(banner.is_displayed())
            self.assertTrue(down.is_enabled())
            sim.post("/api/sim", {"paused": True})
            page.until(lambda: banner.is_displayed() and "Paused" in banner.text, 2, "the paused banner")
            self.assertFalse(down.is_enabled())
            self.assertTrue(d.find_element(By.ID, "pause").is_enabled())
            sim.post("/api/sim", {"paused": False})
            page.until(lambda: not banner.is_displayed(), 2, "the banner to go")
            port = sim.port
            sim.proc.send_signal(signal.SIGKILL)
            sim.proc.wait()
            t0 = time.monotonic()
            page.until(lambda: banner.is_displayed() and "not running" in banner.text, 2, "the gone banner")
            self.assertLess(time.monotonic() - t0, 2)
            self.assertFalse(down.is_enabled())
            self.assertIn("still", d.find_element(By.TAG_NAME, "body").get_attribute("class"))
            d.save_screenshot(os.path.join(SHOTS, "web-gone.png"))
            # It comes back by itself when a simulator answers there again.
            sim = Sim(EXE, web="127.0.0.1:%d" % port)
            page.sim = sim
            page.until(lambda: not banner.is_displayed(), 15, "the page to come back")
            self.assertTrue(down.is_enabled())
        finally:
            d.quit()
            sim.stop()

    @unittest.skipUnless(IMAGE, "needs TAVREL_IMAGE (make test-target)")
    def test_quick_clicks_work_the_image_without_its_crystal(self):
        # The image on its internal oscillator takes a press after about
        # 500 ms; a click is down for a few milliseconds only.
        sim = Sim(EXE, "--image", IMAGE, "--no-crystal")
        try:
            sim.wait_state(lambda s: "Connect to a rob" in s["lcd"]["lines"][1], 60, "the main menu")
            seen = []
            for _ in range(3):
                sim.post("/api/button", {"button": "DOWN", "down": True})
                sim.post("/api/button", {"button": "DOWN", "down": False})
                end = time.monotonic() + 1.0
                while time.monotonic() < end:
                    line = sim.state()["lcd"]["lines"][1]
                    for entry in ("Battery state", "Play music", "Connect to a"):
                        if entry in line and (not seen or seen[-1] != entry):
                            seen.append(entry)
                    time.sleep(0.02)
            self.assertEqual(seen[-3:], ["Battery state", "Play music", "Connect to a"])
        finally:
            code, _, err = sim.stop()
            self.assertEqual(code, 128 + signal.SIGTERM, err)

    def test_a_session_recorded_on_the_page_replays_with_the_same_lcd_log(self):
        tmp = tempfile.mkdtemp()
        try:
            rec, live, replay = (os.path.join(tmp, n) for n in ("page.scn", "live.jsonl", "replay.jsonl"))
            engine = ["--image", IMAGE] if IMAGE else []
            d = browser(1200, 1000, False)
            sim = Sim(EXE, "--record", rec, "--lcd-log", live, *engine)
            try:
                d.get(sim.url + "/")
                page = PageDriver(d, sim)
                page.until_lcd(1, "Connect to a rob", 30)
                d.find_element(By.ID, "robot-power").click()
                page.until(lambda: not sim.state()["robot"]["on"], 3, "robot off")
                d.find_element(By.ID, "robot-power").click()
                page.until(lambda: sim.state()["robot"]["on"], 3, "robot on")
                page.walk_to_driving(page.click)
                stick = d.find_element(By.ID, "stick")
                ActionChains(d).move_to_element(stick).click_and_hold().move_by_offset(-150, 0).perform()
                page.until(lambda: page.reg(2) == "248", 5, "register 2 at 248")
                time.sleep(0.5)
                ActionChains(d).release().perform()
                page.until(lambda: page.reg(2) == "136", 5, "register 2 back after the release")
                page.until_lcd(1, "Stop the robot")
                page.click("RIGHT")
                page.until_lcd(0, "ROBOT MENU", 10)
                Select(d.find_element(By.ID, "speed")).select_by_value("40")
                page.until(lambda: sim.state()["speed"] == 40, 3, "speed x40")
                page.click("DOWN")
                page.until_lcd(1, "Flash the robot")
                page.click("RIGHT")
                page.until_lcd(0, "CHOOSE FIRMWARE", 5)
                page.until(lambda: page.lcd(1).rstrip() == "FW/", 3, "FW/")
                page.click("RIGHT")
                page.until(lambda: page.lcd(1).rstrip() == "MAIN.BIN", 3, "MAIN.BIN")
                page.click("RIGHT")
                # Brief at x40: looked for in the simulator's own log.
                page.until(lambda: "Successful !" in open(live).read(), 120, "Successful !")
                page.until_lcd(0, "ROBOT MENU", 10)
                d.find_element(By.ID, "record-stop").click()
                page.until(lambda: sim.state()["record"]["active"] is False, 3, "the recording to stop")
                link = d.find_element(By.ID, "record-download")
                page.until(link.is_displayed, 3, "the download link")
                self.assertTrue(link.get_attribute("href").endswith("/api/recording"))
                status, text = sim.get("/api/recording")
                self.assertEqual(status, 200)
            finally:
                d.quit()
                code, _, err = sim.stop()
                self.assertEqual(code, 128 + signal.SIGTERM, err)
            with open(rec) as f:
                self.assertEqual(f.read(), text)
            for step in ("robot off\n", "robot on\n", "joystick 0 2048\n", "joystick 2048 2048\n", "press RIGHT "):
                self.assertIn(step, text)
            self.assertIn("# options: %s\n" % (" ".join(engine) or "(none)"), text)
            end = sum(int(line.split()[1]) for line in text.splitlines() if line.startswith("wait "))
            r = subprocess.run([EXE, "--script", rec, "--lcd-log", replay, *engine], capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(live) as f:
                live_lines = [ln for ln in f if json.loads(ln)["t"] <= end]
            with open(replay) as f:
                replay_lines = f.readlines()
            self.assertIn("Successful !", "".join(live_lines))
            self.assertEqual("".join(replay_lines), "".join(live_lines))
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(CHROMIUM) or not shutil.which(CHROMEDRIVER):
        print("skipped: needs chromium, chromium-driver and python3-selenium (tools/install-deps)")
        sys.exit(77)
    unittest.main()
