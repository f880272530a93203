#!/usr/bin/python3
"""Tests of tubeflow-studio's server without a browser: the token, the origin,
the working directory it keeps to, and the run options it hands tubeflow."""

import csv
import json
import os
import shutil
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from studio_support import Served, studio  # noqa: E402


class TestGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.served = Served()

    @classmethod
    def tearDownClass(cls):
        cls.served.close()

    def test_a_request_without_the_token_or_from_another_origin_is_refused(self):
        s = self.served
        port = s.port
        cases = [  # (what, path, headers, token in the cookie, status)
            ("no token", "/api/state", {}, False, 403),
            ("no token, the page", "/", {}, False, 403),
            ("no token, a script", "/studio.js", {}, False, 403),
            ("a wrong token", "/api/state?token=" + "x" * len(s.token), {}, False, 403),
            ("a token one character short", "/api/state?token=" + s.token[:-1], {}, False, 403),
            ("another host name for 127.0.0.1", "/api/state", {"Host": f"studio.example:{port}"}, True, 403),
            ("another port", "/api/state", {"Host": f"127.0.0.1:{port + 1}"}, True, 403),
            ("a page of another origin", "/api/state", {"Origin": "http://studio.example"}, True, 403),
            ("another site, by the fetch metadata", "/api/state", {"Sec-Fetch-Site": "cross-site"}, True, 403),
            ("the token in the cookie", "/api/state", {}, True, 200),
            ("the token in the cookie, own origin", "/api/state", {"Origin": f"http://127.0.0.1:{port}"}, True, 200),
        ]
        for what, path, headers, token, expected in cases:
            with self.subTest(what):
                status, _, body = s.request("GET", path, headers=headers, token=token)
                self.assertEqual(status, expected, body[:200])
                if expected == 403:
                    self.assertNotIn(s.root.encode(), body)
        with self.subTest("a POST without the token"):
            status, _, _ = s.request("POST", "/api/save", {"file": "x.txt"}, token=False)
            self.assertEqual(status, 403)
            self.assertFalse(os.path.exists(os.path.join(s.root, "x.txt")))

    def test_the_chart_library_is_served_from_its_file_behind_the_token(self):
        s = self.served
        library = os.path.join(s.root, "library.js")
        with open(library, "w") as f:
            f.write("window.Chart = 1;\n")
        self.addCleanup(setattr, s.studio, "chart_library", s.studio.chart_library)
        s.studio.chart_library = library
        self.assertEqual(s.request("GET", "/lib/chart.js", token=False)[0], 403)
        status, headers, body = s.request("GET", "/lib/chart.js")
        self.assertEqual((status, body), (200, b"window.Chart = 1;\n"))
        self.assertTrue(headers["Content-Type"].startswith("text/javascript"))
        self.assertTrue(s.json("GET", "/api/state")[1]["features"]["chart"])
        s.studio.chart_library = os.path.join(s.root, "missing.js")
        status, _, body = s.request("GET", "/lib/chart.js")
        self.assertEqual(status, 404)
        self.assertIn(b"missing.js is not installed", body)
        self.assertFalse(s.json("GET", "/api/state")[1]["features"]["chart"])

    def test_the_token_of_the_address_moves_into_a_cookie_of_this_origin_only(self):
        s = self.served
        status, headers, _ = s.request("GET", f"/?token={s.token}", token=False)
        self.assertEqual((status, headers["Location"]), (303, "/"))
        cookie = headers["Set-Cookie"]
        self.assertIn(f"{studio.COOKIE}={s.token}", cookie)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        status, headers, page = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        self.assertNotIn(s.token.encode(), page)

    def test_no_request_reads_or_writes_outside_the_working_directory(self):
        s = self.served
        outside = os.path.dirname(s.root)
        secret = os.path.join(s.temporary.name + "-outside.txt")
        with open(secret, "w") as f:
            f.write("not for the studio\n")
        self.addCleanup(os.unlink, secret)
        os.symlink(outside, os.path.join(s.root, "up"))
        os.symlink(secret, os.path.join(s.root, "secret.txt"))
        name = os.path.basename(secret)
        escapes = ["../" + name, secret, f"up/{name}", "secret.txt", "./../" + name,
                   f"SimulationParameters/../../{name}", ".tubeflow-studio/x.txt"]
        for relative in escapes:
            quoted = urllib.parse.quote(relative)
            with self.subTest(read=relative):
                for path in (f"/api/parameters?file={quoted}", f"/api/file?file={quoted}",
                             f"/api/set?set={quoted}", f"/api/units?file={quoted}"):
                    status, _, body = s.request("GET", path)
                    self.assertEqual(status, 403, (path, body))
                    self.assertNotIn(b"not for the studio", body)
            with self.subTest(write=relative):
                form = s.json("GET", "/api/parameters?file=SimulationParameters/parameters.txt")[1]
                body = dict(form["parameters"], file=relative, overwrite=True)
                status, _, _ = s.request("POST", "/api/save", body)
                self.assertIn(status, (400, 403))
                status, _, _ = s.request("POST", "/api/start", {"file": relative, "options": {}})
                self.assertIn(status, (400, 403, 404))
        with open(secret) as f:
            self.assertEqual(f.read(), "not for the studio\n")
        # A parameter file inside whose Path leads out: no run writes there.
        form = s.json("GET", "/api/parameters?file=SimulationParameters/parameters.txt")[1]["parameters"]
        for path in ("../elsewhere/", "up/elsewhere/", "/tmp/elsewhere/"):
            with self.subTest(path=path):
                status, saved = s.json("POST", "/api/save", dict(form, path=path, file="out.txt", overwrite=True))
                self.assertEqual(status, 200, saved)
                status, answer = s.json("POST", "/api/start", {"file": "out.txt", "options": {}})
                self.assertEqual(status, 403, answer)
                self.assertFalse(os.path.exists(os.path.join(outside, "elsewhere")))

    def test_saving_over_a_file_asks_first(self):
        s = self.served
        form = s.json("GET", "/api/parameters?file=SimulationParameters/parameters.txt")[1]["parameters"]
        target = os.path.join(s.root, "kept.txt")
        with open(target, "w") as f:
            f.write("the user's own file\n")
        status, answer = s.json("POST", "/api/save", dict(form, file="kept.txt"))
        self.assertEqual((status, answer["saved"], answer["exists"]), (200, False, True))
        with open(target) as f:
            self.assertEqual(f.read(), "the user's own file\n")
        status, answer = s.json("POST", "/api/save", dict(form, file="kept.txt", overwrite=True))
        self.assertTrue(answer["saved"])
        with open(target) as f, open(os.path.join(s.root, "SimulationParameters", "parameters.txt")) as g:
            self.assertEqual(f.read(), g.read())
        # A value that is no number is refused with its field, and nothing written.
        values = dict(form["values"], MapSize="ten")
        status, answer = s.json("POST", "/api/save", dict(form, values=values, file="kept.txt", overwrite=True))
        self.assertEqual(status, 400)
        self.assertTrue(answer["error"].startswith("MapSize=ten"), answer)


class TestListing(unittest.TestCase):
    def test_the_lists_hold_the_parameter_files_sets_and_units_files_of_the_directory(self):
        served = Served()
        self.addCleanup(served.close)
        root = served.root
        for directory in ("a/b/c/d", "sweep/TubeLength=4/SimulationParameters", ".hidden"):
            os.makedirs(os.path.join(root, directory))
        sample = os.path.join(root, "SimulationParameters", "parameters.txt")
        for name in ("a/b/c/p.txt", "a/b/c/d/too-deep.txt", "sweep/TubeLength=4/SimulationParameters/parameters.txt",
                     ".hidden/p.txt"):
            with open(sample) as f, open(os.path.join(root, name), "w") as g:
                g.write(f.read())
        for name in ("sweep/TubeLength=4/Simulation_Summary.txt", "a/notes.txt"):
            with open(os.path.join(root, name), "w") as f:
                f.write("a line\n")
        with open(os.path.join(root, "a", "units.txt"), "w") as f:
            f.write("TubeRadius = 0.5 mm\n")
        listing = served.studio.listing()
        self.assertEqual(listing, {"files": ["SimulationParameters/parameters.txt", "a/b/c/p.txt"],
                                   "sets": ["sweep/TubeLength=4"], "units": ["a/units.txt"]})


class TestMessages(unittest.TestCase):
    def test_the_engines_lines_are_placed_at_the_field_they_name(self):
        n = 2
        cases = [  # (line of the file, field)
            (1, "Path"), (3, "Comment"), (4, None), (5, "TargetTransmitted"), (6, "TargetTransmitted"),
            (8, "ConfigurationCount"), (10, "placement 1 PlacementAngle"), (14, "placement 1 Distance"),
            (20, "placement 2 Distance"), (22, "TubeLength"), (48, "MapCells"), (68, "Seed3"), (70, None),
        ]
        for line, field in cases:
            with self.subTest(line=line):
                self.assertEqual(studio.field_of_line(line, n), field)
        stderr = ("Warning: /r/.tubeflow-studio/check-1.txt line 23: the name line reads 'TubeLength' where the "
                  "table expects ExitAngle\n/r/.tubeflow-studio/check-1.txt line 48: MapCells is 1\n"
                  "tubeflow: cannot lock out/\n")
        messages = studio.engine_messages(stderr, {"/r/.tubeflow-studio/check-1.txt": "p.txt"}, n)
        self.assertEqual([(m["severity"], m["field"]) for m in messages],
                         [("warning", "ExitAngle"), ("error", "MapCells"), ("error", None)])
        self.assertTrue(messages[1]["text"].startswith("p.txt line 48"))

    def test_run_options_become_separate_checked_arguments(self):
        good = [
            ({}, ["--threads", "all"]),
            ({"mode": "reference"}, []),
            ({"threads": "4", "copies": "auto", "total": "200000"}, ["--threads", "4", "--copies", "auto", "--total", "200000"]),
            ({"copies": "64", "target_error": "1%", "centre": "2"},
             ["--threads", "all", "--copies", "64", "--target-error", "1%", "--centre", "2"]),
            ({"target_error": "0.01", "region": "-5,5,-1.5,1.5"},
             ["--threads", "all", "--target-error", "0.01", "--region=-5,5,-1.5,1.5"]),
        ]
        for options, argv in good:
            with self.subTest(options=options):
                self.assertEqual(studio.run_options(options), argv)
        bad = [{"mode": "fast"}, {"threads": "4; rm -rf ~"}, {"threads": "0"}, {"copies": "3"},
               {"copies": "--check"}, {"total": "-1"}, {"total": "1e6"}, {"target_error": "1% --check"},
               {"target_error": "1%", "region": "1,2,3"}, {"target_error": "1%", "centre": "2", "region": "0,1,0,1"},
               {"mode": "reference", "copies": "auto"}, {"checkpoint_every": "10m --total 1"}]
        for options in bad:
            with self.subTest(refused=options):
                with self.assertRaises(studio.StudioError):
                    studio.run_options(options)


    def test_study_options_become_option_value_arguments_or_are_refused(self):
        served = Served()
        self.addCleanup(served.close)
        good = [
            ("sweep", {"set": ["TubeLength=4, 6,8"], "copies": "auto"}, ["--copies=auto", "--set=TubeLength=4,6,8"]),
            ("sweep", {"angle": "-30:30:10", "distance": "5,8", "centre": "2"},
             ["--placement-grid", "ANGLE=-30:30:10", "DISTANCE=5,8", "--centre=2"]),
            ("optimise", {"distance": "3:6", "angle": "-45:0", "min_deposition_rate": "30nm/s",
                          "units": "SimulationParameters/parameters.txt"},
             ["--angle=-45:0", "--distance=3:6", "--min-deposition-rate=30nm/s",
              "--units=SimulationParameters/parameters.txt", "--html"]),
        ]
        for kind, options, argv in good:
            with self.subTest(kind=kind, options=options):
                self.assertEqual(studio.study_options(kind, options, served.studio), argv)
        bad = [("sweep", {}), ("sweep", {"set": ["Distance1=3,4"]}), ("sweep", {"set": ["TubeLength=4;6"]}),
               ("sweep", {"set": ["ConfigurationCount=1,2"]}), ("sweep", {"angle": "0:30 --out=/"}),
               ("optimise", {"angle": "0:30"}), ("optimise", {"distance": "3:6", "rounds": "-1"}),
               ("optimise", {"distance": "3:6", "units": "../units.txt"}),
               ("optimise", {"distance": "3:6", "min_flux": "--html"})]
        for kind, options in bad:
            with self.subTest(refused=(kind, options)):
                with self.assertRaises(studio.StudioError):
                    studio.study_options(kind, options, served.studio)


class TestRunsFoundAgain(unittest.TestCase):
    def test_a_new_studio_in_the_same_directory_finds_a_run_and_stops_it(self):
        served = Served()
        self.addCleanup(served.close)
        form = served.json("GET", "/api/parameters?file=SimulationParameters/parameters.txt")[1]["parameters"]
        values = dict(form["values"], TargetTransmitted="2000000000", TubeLength="40")
        served.json("POST", "/api/save", dict(form, values=values, path="long/", file="long.txt"))
        status, run = served.json("POST", "/api/start", {"file": "long.txt", "options": {"threads": "1"}})
        self.assertEqual(status, 200, run)
        child = served.studio.children[run["id"]]
        # A second studio (as after a restart) sees the run and can stop it.
        again = studio.Studio(served.root, served.studio.tubeflow)
        listed = {r["id"]: r for r in again.runs()}
        self.assertTrue(listed[run["id"]]["running"])
        time.sleep(0.5)
        again.stop_run(run["id"])
        self.assertEqual(child.wait(timeout=30), 130)
        deadline = time.time() + 10
        while served.studio.run_state(run["id"])["status"] is None and time.time() < deadline:
            time.sleep(0.1)
        state = served.studio.run_state(run["id"])
        self.assertEqual((state["running"], state["status"]), (False, 130))
        self.assertTrue(any("interrupted after" in line for line in state["end"]), state["end"])
        self.assertTrue(os.path.exists(os.path.join(served.root, "long", "Statistics_export_Config1.txt")))
        with open(os.path.join(served.root, ".tubeflow-studio", "runs", run["id"], "run.json")) as f:
            self.assertEqual(json.load(f)["argv"], ["tubeflow", "long.txt", "--threads", "1"])


class TestStudyCandidates(unittest.TestCase):
    def test_the_runs_of_a_study_are_read_as_each_finishes(self):
        served = Served()
        self.addCleanup(served.close)
        form = served.json("GET", "/api/parameters?file=SimulationParameters/parameters.txt")[1]["parameters"]
        served.json("POST", "/api/save", dict(form, values=dict(form["values"], TargetTransmitted="2000"),
                                              file="small.txt"))
        status, study = served.json("POST", "/api/study", {"kind": "sweep", "file": "small.txt", "out": "sw",
                                                          "options": {"set": ["TubeLength=3,6"], "centre": "2"}})
        self.assertEqual(status, 200, study)
        self.assertEqual(served.studio.children[study["id"]].wait(timeout=60), 0)
        swept = os.path.join(served.root, "sw")
        # As the sweep stood before its end: TubeLength=6 a segment short of its
        # target (as a run stopped to go on with more threads), a run not started.
        with open(os.path.join(swept, "summary.csv"), newline="") as f:
            summary = [row for row in csv.DictReader(f) if row["run"] == "TubeLength=3"]
        os.remove(os.path.join(swept, "summary.csv"))
        short = os.path.join(swept, "TubeLength=6", "SimulationParameters", "parameters.txt")
        with open(short) as f:
            text = f.read()
        with open(short, "w") as f:
            f.write(text.replace("\n2000\n", "\n4000\n", 1))
        os.makedirs(os.path.join(swept, "TubeLength=9", "SimulationParameters"))
        shutil.copyfile(short, os.path.join(swept, "TubeLength=9", "SimulationParameters", "parameters.txt"))
        # A search's round split over runs: round-1/placements=1-2.
        shutil.copytree(os.path.join(swept, "TubeLength=3"), os.path.join(served.root, "search", "round-1",
                                                                          "placements=1-2"))
        state = served.studio.run_state(study["id"])
        self.assertEqual([r["run"] for r in state["finished"]], ["TubeLength=3"])
        rows = state["finished"][0]["rows"]
        self.assertEqual([(r["PlacementAngle"], r["Distance"]) for r in rows],
                         [(float(p[0]), float(p[2])) for p in form["placements"]])
        # The same figures, over the same region, as the sweep's own summary gives at its end.
        for row, written in zip(rows, summary):
            for name in ("mean_flux", "smooth_uniformity", "uniformity"):
                for column in (name, name + "_se"):
                    expected = float(written[column])
                    self.assertAlmostEqual(row[column], expected, delta=1e-5 * abs(expected) + 1e-12, msg=column)
        # A run that its target error ended short of TargetTransmitted has finished too; one
        # continued after it (to a smaller target error) and interrupted has not.
        with open(os.path.join(swept, "TubeLength=6", "tubeflow.log"), "a") as f:
            f.write("The target error of 5% ended the run after 2000 of at most 4000 transmitted molecules: relative "
                    "standard error 1.7% of the transmission coefficient\n")
        self.assertEqual([r["run"] for r in served.studio.run_state(study["id"])["finished"]],
                         ["TubeLength=3", "TubeLength=6"])
        with open(os.path.join(swept, "TubeLength=6", "tubeflow.log"), "a") as f:
            f.write("The run was interrupted before the target error of 1% was reached\n")
        export = os.path.join(swept, "TubeLength=6", "Statistics_export_Config1.txt")
        os.utime(export, ns=(os.stat(export).st_atime_ns, os.stat(export).st_mtime_ns + 10**9))  # as it publishes
        self.assertEqual([r["run"] for r in served.studio.run_state(study["id"])["finished"]], ["TubeLength=3"])
        # The region of the study counts: the centre square's mean flux is not the whole map's.
        whole = served.studio.finished_runs(swept, {})[0]["rows"]
        self.assertNotEqual(whole[0]["mean_flux"], rows[0]["mean_flux"])
        searched = served.studio.finished_runs(os.path.join(served.root, "search"), {"centre": "2"})
        self.assertEqual([(r["run"], r["rows"]) for r in searched], [("round-1/placements=1-2", rows)])


if __name__ == "__main__":
    unittest.main()
