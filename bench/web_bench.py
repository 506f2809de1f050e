"""Costs of the browser front end (tavrel-sim --web), in wall time on this machine:
  - CPU of the simulator, idle at the main menu, with no page and with a page open;
  - state pushes a second while idle, and how many of them carried a change;
  - from a click on a button to the LCD change on the page, with the
    firmware's own share (its 100 ms input poll and 100 ms hold-off, in
    virtual time) taken apart from the front end's.
usage: web_bench.py TAVREL_SIM"""
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "web"))
from simproc import Sim, cpu_share  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def count_pushes(url, seconds):
    """State events on a stream of our own, and how many differ from the one before in more than the clock."""
    pushes = changed = 0
    last = None
    end = time.monotonic() + seconds
    with urllib.request.urlopen(url + "/api/events", timeout=seconds + 5) as r:
        event = None
        while time.monotonic() < end:
            line = r.readline().decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: ") and event == "state":
                s = json.loads(line[6:])
                s.pop("t")
                if last is not None:
                    pushes += 1
                    changed += s != last
                last = s
    return pushes / seconds, changed / seconds


def line0_change_after(log, t):
    """Virtual time of the first change of LCD line 0 at or after t (from --lcd-log)."""
    prev = None
    with open(log) as f:
        for row in map(json.loads, f):
            if prev is not None and row["t"] >= t and row["l0"] != prev:
                return row["t"]
            prev = row["l0"]
    raise AssertionError("no change of line 0 after t=%s" % t)


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1100", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


HOOK = """
window.__clicks = []; window.__lcd = []; window.__applied = [];
document.addEventListener('pointerdown', () => window.__clicks.push(performance.now()), true);
new MutationObserver(() => window.__lcd.push(performance.now()))
  .observe(document.querySelector('[data-lcd-line="0"]'), {childList: true, characterData: true, subtree: true});
const orig = window.fetch;
window.fetch = async (...a) => {
  const r = await orig(...a);
  if (String(a[0]).endsWith('/api/button') && a[1] && JSON.parse(a[1].body).down)
    r.clone().json().then((j) => window.__applied.push(j.t)).catch(() => {});
  return r;
};
"""


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/tavrel-sim"
    lcd_log = tempfile.NamedTemporaryFile(suffix=".jsonl")
    sim = Sim(exe, "--lcd-log", lcd_log.name)
    try:
        sim.wait_state(lambda s: "MAIN MENU" in s["lcd"]["lines"][0], 10, "the main menu")
        time.sleep(1)
        no_page = cpu_share(sim.proc.pid, 10)
        driver = browser()
        try:
            driver.get(sim.url + "/")
            time.sleep(2)
            with_page = cpu_share(sim.proc.pid, 10)
            pushes, changed = count_pushes(sim.url, 10)

            driver.execute_script(HOOK)
            total, firmware, front = [], [], []
            for i in range(12):
                name = "RIGHT" if i % 2 == 0 else "LEFT"
                before = len(driver.execute_script("return window.__lcd"))
                el = driver.find_element(By.CSS_SELECTOR, '[data-button="%s"]' % name)
                ActionChains(driver).click(el).perform()
                end = time.monotonic() + 3
                while time.monotonic() < end and len(driver.execute_script("return window.__lcd")) == before:
                    time.sleep(0.01)
                time.sleep(0.3)
                clicks = driver.execute_script("return window.__clicks")
                lcd = driver.execute_script("return window.__lcd")
                applied = driver.execute_script("return window.__applied")
                changed_at = line0_change_after(lcd_log.name, applied[-1])
                wall = lcd[before] - clicks[-1]
                fw = changed_at - applied[-1]  # virtual ms at speed 1: from the press to the LCD write
                total.append(wall)
                firmware.append(fw)
                front.append(wall - fw)
                time.sleep(1.2)
        finally:
            driver.quit()
    finally:
        sim.stop()

    print("web front end (tavrel-sim --web, speed 1, idle at the main menu)")
    print("  simulator CPU, no page open          %5.2f %% of one core" % no_page)
    print("  simulator CPU, one page open         %5.2f %% of one core  (goal < 2 %%)" % with_page)
    print("  state pushes while idle              %5.2f /s, %.2f /s of them with a change (the rest: the 1 s clock)"
          % (pushes, changed))
    print("  click to LCD change on the page      median %.0f ms, max %.0f ms (wall)" %
          (statistics.median(total), max(total)))
    print("    of which the firmware (virtual)    median %.0f ms  (its input poll and hold-off: 100 to 200 ms)" %
          statistics.median(firmware))
    print("    of which the front end             median %.0f ms, max %.0f ms  (goal < 100 ms)" %
          (statistics.median(front), max(front)))


if __name__ == "__main__":
    main()
