"""The handset page in headless Chromium: from the greeting to driving and
flashing, by clicking, as a user would."""
import os
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from simproc import Sim  # noqa: E402

EXE = os.environ.get("TAVREL_SIM", "build/tavrel-sim")
SCREENSHOT = os.environ.get("TAVREL_WEB_SCREENSHOT", "web-driving.png")
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:
    webdriver = None


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1100",
              "--disable-dev-shm-usage", "--no-first-run"):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The greeting lasts one second from power-on: time is paused on it
        # while the page loads, and the page's own button resumes it.
        cls.driver = browser()
        cls.sim = Sim(EXE)
        cls.sim.wait_state(lambda s: "Hello !" in s["lcd"]["lines"][0], 5, "the greeting")
        cls.sim.post("/api/sim", {"paused": True})
        cls.driver.get(cls.sim.url + "/")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, _, err = cls.sim.stop()
        assert status == 128 + signal.SIGTERM, err  # ended by SIGTERM, as every run

    # -- what the page shows --
    def lcd(self, n):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-lcd-line="%d"]' % n).get_attribute("textContent")

    def reg(self, n):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-robot-register="%d"]' % n).get_attribute("textContent")

    def until(self, cond, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.02)
        self.fail("timed out waiting for %s; LCD %r / %r" % (what, self.lcd(0), self.lcd(1)))

    def until_lcd(self, n, text, timeout=5):
        self.until(lambda: text in self.lcd(n), timeout, "%r on line %d" % (text, n))

    def lit_dots(self, line, cell):
        """Dots lit in one cell of the LCD's drawing (5 x 8)."""
        return self.driver.execute_script("""
            const ctx = document.getElementById('lcd' + arguments[0]).getContext('2d');
            let n = 0;
            for (let r = 0; r < 8; r++) for (let b = 0; b < 5; b++) {
              const x = arguments[1] * (24 + 4) + b * 5 + 2, y = 4 + r * 5 + 2;
              if (ctx.getImageData(x, y, 1, 1).data[3] > 128) n++;
            }
            return n;""", line, cell)

    def click(self, name):
        el = self.driver.find_element(By.CSS_SELECTOR, '[data-button="%s"]' % name)
        ActionChains(self.driver).click(el).perform()

    def test_greeting_to_driving_and_flashing(self):
        self.until_lcd(0, "Hello !", 5)
        self.assertEqual(len(self.lcd(0)), 16)
        pause = self.driver.find_element(By.ID, "pause")
        self.until(lambda: pause.text == "Resume", 3, "the page to show the pause")
        pause.click()
        self.until_lcd(0, "MAIN MENU", 5)
        # "   MAIN MENU    " as dots: blank, M (18 dots), I (11).
        self.assertEqual([self.lit_dots(0, c) for c in (0, 3, 5)], [0, 18, 11])
        for press, line, text in (("RIGHT", 0, "CONNECTION MENU"), ("RIGHT", 0, "RADIO MENU"),
                                  ("DOWN", 1, "Scan for"), ("DOWN", 1, "Select a robot"),
                                  ("RIGHT", 0, "SELECT ROBOT"), ("RIGHT", 0, "SELECT CHANNEL")):
            self.click(press)
            self.until_lcd(line, text)
        self.until_lcd(1, "108")
        self.click("RIGHT")
        self.until_lcd(0, "ROBOT MENU", 20)
        self.until_lcd(1, "Start the robot")
        self.click("RIGHT")
        self.until_lcd(1, "Stop the robot", 10)
        self.until(lambda: self.reg(2) == "136", 5, "the drive loop")

        # Held for two seconds, DOWN moves one entry (two would wrap back).
        down = self.driver.find_element(By.CSS_SELECTOR, '[data-button="DOWN"]')
        ActionChains(self.driver).click_and_hold(down).pause(2).release().perform()
        self.until_lcd(1, "Back to main", 3)
        time.sleep(0.5)
        self.assertIn("Back to main", self.lcd(1))

        # The stick hard left steers hard left; it springs back when let go.
        stick = self.driver.find_element(By.ID, "stick")
        ActionChains(self.driver).move_to_element(stick).click_and_hold().move_by_offset(-150, 0).perform()
        self.until(lambda: self.reg(2) == "248", 3, "register 2 at 248 in the page")
        self.assertEqual(self.sim.state()["robot"]["registers"][1]["value"], 248)
        self.assertEqual(self.driver.find_element(By.ID, "stick-x").text, "0")
        time.sleep(3)  # the gait and the chart have something to show
        self.driver.save_screenshot(SCREENSHOT)
        ActionChains(self.driver).release().perform()
        self.until(lambda: self.reg(2) == "136", 3, "register 2 back at 136")
        self.assertEqual(self.sim.state()["robot"]["registers"][1]["value"], 136)

        # Stop the robot, then flash the demo card's FW/MAIN.BIN, faster.
        self.click("UP")
        self.until_lcd(1, "Stop the robot")
        self.click("RIGHT")
        self.until_lcd(0, "ROBOT MENU", 10)
        Select(self.driver.find_element(By.ID, "speed")).select_by_value("10")
        self.until(lambda: self.sim.state()["speed"] == 10, 3, "speed x10")
        # The keyboard: arrow down presses DOWN.
        ActionChains(self.driver).key_down(Keys.ARROW_DOWN).pause(0.3).key_up(Keys.ARROW_DOWN).perform()
        self.until_lcd(1, "Flash the robot")
        self.click("RIGHT")
        self.until_lcd(0, "CHOOSE FIRMWARE", 5)
        self.until(lambda: self.lcd(1).rstrip() == "FW/", 3, "FW/")
        self.click("RIGHT")
        self.until(lambda: self.lcd(1).rstrip() == "MAIN.BIN", 3, "MAIN.BIN")
        self.click("RIGHT")
        self.until_lcd(0, "Flashing...", 5)
        self.until(lambda: self.driver.find_element(By.ID, "flash-bar").get_attribute("value") not in ("0", None),
                   10, "flashing progress in the page")
        self.until_lcd(1, "Successful !", 30)
        self.assertTrue(self.sim.state()["robot"]["valid_program"])


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(CHROMIUM) or not shutil.which(CHROMEDRIVER):
        print("skipped: needs chromium, chromium-driver and python3-selenium (tools/install-deps)")
        sys.exit(77)
    unittest.main()
