#!/usr/bin/python3
"""End-to-end tests of tubeflow-studio in headless Chromium: the form, the
engine's messages at their fields, the geometry, a run from the page (the
same files as from the command line), stop and continue, the comparison of
placements and the report's download. A screenshot of each view is written
to TUBEFLOW_STUDIO_SCREENSHOTS (the build directory's studio-screenshots/
under ctest).

Exits with status 77 (ctest: skipped) when Chromium, its driver or Python's
selenium is missing; tools/install-dependencies installs them."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from studio_support import SAMPLE, Served  # noqa: E402

SKIPPED = 77


def browser_paths():
    chromium = os.environ.get("TUBEFLOW_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("TUBEFLOW_CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None


def start_browser(profile):
    chromium, driver = browser_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1500,1300", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox does not start as root
    return webdriver.Chrome(service=Service(driver), options=options)


def wait_for(condition, what, timeout=60):
    deadline = time.time() + timeout
    while True:
        try:
            value = condition()
        except Exception:  # an element not there yet, or replaced while read
            value = None
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(0.1)


def result_files(directory):
    """The files of a result set, each with the lines that tell the clock
    (the start and end times, the intervals of the progress) left out."""
    files = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            lines = f.read().split("\n")
        if name == "Simulation_Summary.txt":
            lines = lines[1:]
        elif name == "Progress.txt":
            lines = [re.sub(r" \(\d+ s\)$", "", line) for line in lines if not re.search(r"\d\d:\d\d:\d\d \d{4}$", line)
                     and not re.search(r"time: ", line)]
        elif name == "Runs.txt":
            lines = [line.split("\t", 1)[-1] for line in lines]
        files[name] = [line for line in lines if not line.startswith("Elapsed Time = ")]
    return files


class TestStudioInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.served = Served()
        cls.profile = tempfile.TemporaryDirectory()
        cls.browser = start_browser(cls.profile.name)
        cls.shots = os.environ.get("TUBEFLOW_STUDIO_SCREENSHOTS") or tempfile.mkdtemp()
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.served.close()
        cls.profile.cleanup()

    # ---- the page

    def open(self):
        self.browser.get(self.served.address())
        wait_for(lambda: self.text("check-state").startswith("tubeflow --check"), "the first check")

    def find(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def type_into(self, selector, value):
        field = self.find(selector)
        field.clear()
        field.send_keys(value)

    def click(self, selector):
        self.find(selector).click()

    def tab(self, name):
        self.click(f'[data-tab="{name}"]')

    def message_at(self, field):
        """The engine's lines shown at a field (those of a placement on the row below it)."""
        placement = re.match(r"placement \d+", field)
        if placement:
            return self.find(f'[data-messages="{placement.group(0)}"]').text
        return self.find(f'[data-field="{field}"] .message').text

    def save_as(self, name):
        self.type_into("#save-name", name)
        self.click("#save-file")
        wait_for(lambda: self.text("notice") == f"saved {name}", f"saving {name}")

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(self.shots, name))

    def wait_for_run(self, words, timeout=120):
        return wait_for(lambda: words in self.text("progress-text"), f"the run to be {words}", timeout)

    # ---- the tests

    def test_the_form_round_trips_a_file_and_shows_the_engines_messages_at_their_fields(self):
        root = self.served.root
        misnamed = os.path.join(root, "misnamed.txt")
        with open(os.path.join(root, "SimulationParameters", "parameters.txt"), encoding="utf-8") as f:
            sample = f.read()
        lines = sample.split("\n")
        lines[22] = "TubeLength"  # the name line of ExitAngle (line 23) names the value above it
        with open(misnamed, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        self.open()

        # The sample of the project, opened: its comment follows the values as they change.
        self.find("#file-list option[value='']").click()
        self.click("#open-file")
        wait_for(lambda: self.text("notice").startswith("the sample"), "the sample")
        self.type_into("#f-TubeLength", "7")
        wait_for(lambda: self.find("#f-comment").get_attribute("value").startswith("Tube of 7 radii"),
                 "the comment built from the values")
        self.open()

        # Opened and saved again unchanged: the same bytes.
        self.save_as("copy.txt")
        with open(os.path.join(root, "copy.txt"), encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), sample)

        # TubeLength changes the drawing at once.
        face = lambda: self.find("#side-view .exit-face").get_attribute("points")  # noqa: E731
        before = face()
        self.type_into("#f-TubeLength", "8")
        wait_for(lambda: face() != before, "the exit face to move")

        # Saving the changed values over the copy asks first; declined, the file stays.
        self.type_into("#save-name", "copy.txt")
        self.click("#save-file")
        alert = wait_for(lambda: self.browser.switch_to.alert, "the question")
        self.assertIn("copy.txt exists", alert.text)
        alert.dismiss()
        wait_for(lambda: self.text("notice") == "not saved", "the refusal to save")
        with open(os.path.join(root, "copy.txt"), encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), sample)

        # A value the engine refuses: its own line at the field.
        self.type_into("#f-MapCells", "1")
        wait_for(lambda: "at least 2 cells per side" in self.message_at("MapCells"), "the MapCells message")
        self.assertIn("error", self.find('[data-field="MapCells"]').get_attribute("class"))
        self.assertIn("does not make a run", self.text("check-state"))
        self.type_into("#f-MapCells", "101")

        # A placement beside the exit: the engine's geometry warning on the drawing.
        self.click("#add-placement")
        self.type_into('[data-field="placement 3 PlacementAngle"] input', "90")
        self.type_into('[data-field="placement 3 Distance"] input', "0.5")
        wait_for(lambda: "cuts the tube" in self.message_at("placement 3 Distance"), "the geometry warning")
        self.assertIn("warning", self.find('[data-field="placement 3 Distance"]').get_attribute("class"))
        self.assertIn("cuts the tube", self.text("geometry-messages"))
        self.assertIn("3 cuts the tube", self.find("#side-view").text)
        # A tilted exit face and a hole: drawn in both views.
        self.type_into("#f-ExitAngle", "20")
        self.click("#f-HoleEnabled")
        wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#side-view .hole")
                 and self.browser.find_elements(By.CSS_SELECTOR, "#substrate-view .hole"), "the hole")
        wait_for(lambda: "cuts the tube" in self.message_at("placement 3 Distance")
                 and self.text("check-state").startswith("tubeflow --check"), "the check of the tilted face")
        self.shot("studio-parameters.png")

        # A file whose name lines are wrong opens by position, with the warning at its field.
        self.open()
        self.find("#file-list option[value='misnamed.txt']").click()
        self.click("#open-file")
        wait_for(lambda: "the name line reads 'TubeLength'" in self.message_at("ExitAngle"), "the name-line warning")
        self.assertEqual(self.find("#f-ExitAngle").get_attribute("value"), "0")

    def test_a_run_from_the_page_writes_the_files_of_the_command_line_and_stops_and_continues(self):
        root = self.served.root
        self.open()
        self.type_into("#f-TargetTransmitted", "20000")
        self.type_into("#f-path", "page/")
        self.save_as("page.txt")
        self.tab("run")
        self.type_into("#run-threads", "2")
        self.click("#run-start")
        self.wait_for_run("done")
        wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#live-maps canvas")) == 2, "the maps")
        self.assertIn("The result set in page/ now holds", self.text("run-end"))

        with tempfile.TemporaryDirectory() as elsewhere:
            shutil.copyfile(os.path.join(root, "page.txt"), os.path.join(elsewhere, "page.txt"))
            os.mkdir(os.path.join(elsewhere, "page"))
            subprocess.run([self.served.studio.tubeflow, "page.txt", "--threads", "2"], cwd=elsewhere,
                           check=True, capture_output=True, timeout=120)
            self.assertEqual(result_files(os.path.join(root, "page")),
                             result_files(os.path.join(elsewhere, "page")))

        # A run the engine refuses: its line on the page, nothing run.
        self.tab("parameters")
        self.type_into("#f-MapCells", "1")
        self.save_as("refused.txt")
        self.tab("run")
        self.click("#run-start")
        wait_for(lambda: "line 48: MapCells" in self.text("run-messages"), "the engine's refusal")
        # The refusal's line and the run's end reach the page as two events.
        wait_for(lambda: "exit status 1" in self.text("progress-text"), "the refused run's exit status")
        self.tab("parameters")
        self.type_into("#f-MapCells", "101")

        # A long run: stopped as by Ctrl-C, then continued to a total.
        self.tab("parameters")
        self.type_into("#f-TargetTransmitted", "1000000000")
        self.type_into("#f-TubeLength", "30")
        self.type_into("#f-path", "long/")
        self.save_as("long.txt")
        self.tab("run")
        checkpoints = self.served.studio.features["checkpoint"]
        if checkpoints:
            self.type_into("#run-checkpoint", "200ms")
        self.click("#run-start")
        self.wait_for_run("running")
        self.assertEqual(self.text("live-set"), "long")
        if checkpoints:  # the maps appear while the run goes
            wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#live-maps canvas")) == 2
                     and "running" in self.text("progress-text"), "the maps of a checkpoint")
            self.shot("studio-run-live.png")
        else:  # not those of the earlier run: the set is published at the stop
            self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#live-maps canvas"), [])
            time.sleep(1.0)
        self.click("#run-stop")
        self.wait_for_run("stopped (exit 130)")
        self.assertIn("interrupted after", self.text("run-end"))
        wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#live-maps canvas")) == 2, "the maps")
        held = int(re.search(r"and (\d+) transmitted", self.text("run-end")).group(1))
        total = held + 3000
        self.type_into("#run-total", str(total))
        self.click("#run-continue")
        self.wait_for_run("done")
        self.assertIn(f"and {total} transmitted", self.text("run-end"))
        self.assertIn("--total " + str(total), self.text("run-command"))
        self.shot("studio-run.png")
        with open(os.path.join(root, "long", "Runs.txt"), encoding="utf-8") as f:
            self.assertEqual(len(f.read().strip().split("\n")), 3)  # the heading and two runs

    def test_two_placements_are_compared_and_the_report_downloads(self):
        root = self.served.root
        os.mkdir(os.path.join(root, "compared"))
        with open(os.path.join(root, "SimulationParameters", "parameters.txt"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        lines[0], lines[5] = "compared/", "30000"
        with open(os.path.join(root, "compared.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        shutil.copyfile(os.path.join(os.path.dirname(SAMPLE), "units.txt"), os.path.join(root, "units.txt"))
        subprocess.run([self.served.studio.tubeflow, "compared.txt", "--threads", "2"], cwd=root, check=True,
                       capture_output=True, timeout=120)
        self.open()
        self.tab("results")
        self.find("#set-list option[value='compared']").click()
        self.find("#res-units option[value='units.txt']").click()
        self.type_into("#res-centre", "2")
        self.click("#res-report")
        wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#res-table tr")) == 3, "the comparison")
        header = self.text("res-table").split("\n")[0]
        for words in ("distance (mm)", "mean flux (molecules/cm²/s)", "mean deposition (nm/s)"):
            self.assertIn(words, header)
        self.assertIn("1.5 mm", self.find('#res-maps [data-placement="1"]').text)  # Distance 3 radii of 0.5 mm
        # The profiles drawn by the charting library: the middle row of each placement's map, x in mm.
        lines = self.browser.execute_script("const c = Chart.getChart('profiles-chart'); return c.data.datasets.map("
                                            "(d) => [d.label, d.data.length, d.data[0].x, Math.max(...d.data.map((p) => p.y))]);")
        self.assertEqual([line[0] for line in lines], ["placement 1", "placement 2"])
        size, cells = self.browser.execute_script("return [S.set.maps[0].size, S.set.maps[0].cells];")
        for label, count, first, top in lines:
            self.assertGreater(top, 0, label)
            self.assertEqual(count, cells)
            self.assertAlmostEqual(first, (-size / 2 + size / cells / 2) * 0.5)  # the first cell's centre, radii of 0.5 mm
        self.assertTrue(self.text("res-verdict").startswith("Ranked by uniformity"), self.text("res-verdict"))
        self.assertRegex(self.text("res-tube"), r"transmission coefficient \(TR\): 0\.3\d* ± ")
        self.assertIn("In physical units", self.text("res-tube"))
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#res-maps canvas")), 2)
        link = wait_for(lambda: self.find("#res-files a[download='report.html']"), "the report's link")
        answer = self.browser.execute_async_script(
            "const done = arguments[1]; fetch(arguments[0]).then(async (r) => done([r.status, "
            "r.headers.get('Content-Disposition'), (await r.text()).slice(0, 15)]));", link.get_attribute("href"))
        self.assertEqual(answer[0], 200)
        self.assertTrue(answer[1].startswith("attachment"), answer)
        self.assertEqual(answer[2].lower(), "<!doctype html>")
        self.shot("studio-results.png")

    def test_a_sweep_and_a_search_run_from_the_page_and_show_their_results(self):
        self.open()
        self.type_into("#f-TargetTransmitted", "5000")
        self.save_as("swept.txt")
        self.tab("study")
        # Without the charting library the candidates are a table, and the page says why.
        self.browser.execute_script("window.chartKept = window.Chart; window.Chart = undefined;")
        self.find("#sweep-name option[value='TubeLength']").click()
        self.type_into("#sweep-values", "3,6")
        self.type_into("#sweep-out", "swept")
        self.click("#sweep-start")
        wait_for(lambda: "done" in self.text("study-state"), "the sweep", 120)
        self.assertIn("tubeflow-sweep --from=swept.txt --out=swept --set=TubeLength=3,6", self.text("study-command"))
        image = wait_for(lambda: self.find("#study-figures img"), "the sweep's figure")
        wait_for(lambda: self.browser.execute_script("return arguments[0].naturalWidth", image) > 0, "the figure to load")
        for value in (3, 6):
            self.assertTrue(os.path.exists(os.path.join(self.served.root, "swept", f"TubeLength={value}",
                                                        "Statistics_Tube.txt")))
        # Each run's placements as candidates, with their standard errors.
        rows = wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#study-candidates table tr")) == 5
                        and self.browser.find_elements(By.CSS_SELECTOR, "#study-candidates table tr"), "the sweep's candidates")
        self.assertIn("libjs-chart.js", self.text("chart-missing"))
        self.assertEqual([r.text.split()[0] for r in rows[1:]], ["TubeLength=3"] * 2 + ["TubeLength=6"] * 2)
        self.assertTrue(all(re.fullmatch(r"[-0-9.e]+", r.text.split()[5]) for r in rows[1:]), rows[1].text)
        self.shot("studio-sweep.png")
        self.browser.execute_script("window.Chart = window.chartKept;")

        # The search of the best placement: its candidates drawn as their rounds end, its optimum told.
        self.type_into("#opt-angle", "-20:0")
        self.type_into("#opt-distance", "3:6")
        self.type_into("#opt-rounds", "2")
        self.type_into("#opt-out", "searched")
        self.click("#opt-start")
        wait_for(lambda: "tubeflow-optimise" in self.text("study-command"), "the search to start")
        wait_for(lambda: "done" in self.text("study-state"), "the search", 180)
        # Drawn by the charting library the studio serves: every candidate, each with its error bars.
        count = ("const c = Chart.getChart('candidates-chart'); return c ? c.data.datasets.filter((d) => d.errors)"
                 ".reduce((n, d) => n + d.data.filter((p) => p.xSe > 0 && p.ySe > 0).length, 0) : 0;")
        wait_for(lambda: self.browser.execute_script(count) >= 9, "the candidates")
        self.assertIn("Best candidate", self.text("study-stdout"))
        wait_for(lambda: self.find("#study-figures iframe"), "the last round's report")
        self.shot("studio-search.png")


if __name__ == "__main__":
    chromium, driver = browser_paths()
    if webdriver is None or not chromium or not driver:
        print("skipped: the browser tests need chromium, chromium-driver and python3-selenium "
              "(tools/install-dependencies installs them)")
        sys.exit(SKIPPED)
    try:
        socket.getaddrinfo("localhost", None)
    except socket.gaierror:
        # Selenium reaches chromedriver by the name localhost; a minimal root
        # without /etc/hosts cannot resolve it.
        print("skipped: the name localhost does not resolve here (no entry in /etc/hosts), "
              "and the browser's driver is reached by that name")
        sys.exit(SKIPPED)
    unittest.main()
