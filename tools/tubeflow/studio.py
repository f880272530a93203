"""tubeflow-studio: the parameter file, the geometry, the runs and the results
of one working directory, in the browser.

  tubeflow-studio [DIR] [--port PORT] [--no-browser]

Serves the page of tools/studio/ and a small JSON interface on 127.0.0.1 for
the working directory DIR (default: the current one), prints the address, and
opens it in the browser where there is a display. The address holds a random
token: a request without it is refused, and so is every request whose Host or
Origin is not this server's own (a page of another site, or a name that was
made to point at 127.0.0.1). Every path it is given is taken inside DIR and
refused when it leads out of DIR, by '..', as an absolute path or through a
symbolic link. Runs are ordinary runs of tubeflow in DIR, started as a
process of their own, so that they go on when the page is closed and a new
studio in the same DIR finds them again (DIR/.tubeflow-studio/ keeps their
logs).

Interface (for the tests and the page):

  Studio(root, tubeflow=None, chart_library=None)
                                   the working directory and what it serves.
  make_server(studio, port=0)      a ThreadingHTTPServer on 127.0.0.1.
  Studio.inside(relative)          the real path of a name inside root, or
                                   StudioError.
"""

import argparse
import csv
import glob
import hmac
import http.cookies
import http.server
import json
import math
import mimetypes
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from . import cli, parameter_file, table

PROGRAM = "tubeflow-studio"
PAGE_DIRECTORY = os.path.normpath(os.path.join(cli.PACKAGE, os.pardir, "studio"))
PAGE_FILES = {"index.html": "text/html; charset=utf-8", "studio.js": "text/javascript; charset=utf-8",
              "studio.css": "text/css; charset=utf-8"}
# The charting library the page draws its plots with, Debian's libjs-chart.js,
# served at /lib/chart.js (TUBEFLOW_STUDIO_CHART or --chart-library: another copy).
CHART_LIBRARY = "/usr/share/javascript/chart.js/chart.min.js"
CHART_PAGE_FILE = "lib/chart.js"
STATE_DIRECTORY = ".tubeflow-studio"
COOKIE = "tubeflow_studio"
MAX_BODY = 1 << 20
MAX_DEPTH = 3              # how deep below DIR the lists of files and sets look
MAX_SHOWN_CELLS = 201      # a larger map is shown as sums of blocks of cells
TOOLS = os.path.normpath(os.path.join(cli.PACKAGE, os.pardir))
SET_MARKERS = ("Simulation_Summary.txt", "Statistics_export_Config1.txt")
DOWNLOADS = re.compile(r"(report\.html|summary\.csv|.*\.png|.*\.txt|.*\.csv)$")
PAGE_POLICY = ("default-src 'self'; img-src 'self' data: blob:; frame-src 'self'; object-src 'none'; "
               "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
# A result file shown in the page (the report): no script of its own runs.
FILE_POLICY = "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'; frame-ancestors 'self'"


class StudioError(Exception):
    """A request that cannot be done: one line for the page, and an HTTP status."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


def find_tubeflow(given=None):
    if given and not os.access(given, os.X_OK):
        given = None  # as before: a program that does not run is looked for elsewhere
    found = cli.tubeflow_program(given and os.path.abspath(given))
    if not found:
        raise StudioError("no tubeflow program: build it (cmake --build build)", 500)
    return found


# ---------------------------------------------------------------- run options

def whole(text, name, low, high):
    text = str(text).strip()
    if not re.fullmatch(r"\d+", text) or not low <= int(text) <= high:
        raise StudioError(f"{name} {text}: a whole number from {low} to {high}")
    return str(int(text))


def decimal(text, name):
    text = str(text).strip()
    if not parameter_file.DECIMAL.fullmatch(text) or not math.isfinite(float(text)):
        raise StudioError(f"{name} {text}: not a decimal number")
    return text


def run_options(options):
    """The command-line options of tubeflow for the run options of the page,
    each a separate argument, each checked to be what it claims."""
    argv = []
    mode = options.get("mode", "parallel")
    if mode not in ("parallel", "reference"):
        raise StudioError(f"mode {mode}: parallel or reference")
    if mode == "parallel":
        threads = str(options.get("threads") or "all").strip()
        argv += ["--threads", "all" if threads == "all" else whole(threads, "threads", 1, 4096)]
        copies = str(options.get("copies") or "").strip()
        if copies:
            if copies != "auto":
                copies = whole(copies, "copies", 1, 1024)
                if int(copies) & (int(copies) - 1):
                    raise StudioError(f"copies {copies}: a power of two up to 1024, or auto")
            argv += ["--copies", copies]
        every = str(options.get("checkpoint_every") or "").strip()
        if every:
            if not re.fullmatch(r"(\d+(\.\d+)?(ms|s|m|h))|off", every):
                raise StudioError(f"checkpoint every {every}: a duration such as 500ms, 30s, 10m or 1.5h, or off")
            argv += ["--checkpoint-every", every]
    elif options.get("copies"):
        raise StudioError("copies need the parallel mode")
    total = str(options.get("total") or "").strip()
    if total:
        argv += ["--total", whole(total, "total", 1, 2 ** 62)]
    target = str(options.get("target_error") or "").strip()
    if target:
        if not re.fullmatch(r"(\d+(\.\d*)?|\.\d+)%?", target):
            raise StudioError(f"target error {target}: a fraction such as 0.01 or a percentage such as 1%")
        argv += ["--target-error", target]
        region = str(options.get("region") or "").strip()
        centre = str(options.get("centre") or "").strip()
        if region and centre:
            raise StudioError("a region or a centre square, not both")
        argv += region_arguments(region, centre)
    return argv


def region_arguments(region, centre):
    """The options of a region ("X0,X1,Y0,Y1") or else a centre square, each
    number checked, as separate arguments."""
    if region:
        parts = [decimal(p, "region") for p in region.split(",")]
        if len(parts) != 4:
            raise StudioError(f"region {region}: X0,X1,Y0,Y1")
        return [f"--region={','.join(parts)}"]
    if centre:
        return ["--centre", decimal(centre, "centre")]
    return []


RANGE = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)(:[+-]?(\d+\.?\d*|\.\d+))?")
GRID = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)(([:,][+-]?(\d+\.?\d*|\.\d+))*)")
QUANTITY = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*[A-Za-z0-9/^*. ]*%?")
# The options of the page for each study: name: (option, pattern of its value)
STUDY_OPTIONS = {
    "sweep": {"target_error": ("--target-error", r"(\d+(\.\d*)?|\.\d+)%?"), "copies": ("--copies", r"auto|\d+"),
              "threads": ("--threads", r"all|\d+")},
    "optimise": {"angle": ("--angle", RANGE.pattern), "tilt": ("--tilt", RANGE.pattern),
                 "distance": ("--distance", RANGE.pattern), "criterion": ("--criterion", r"uniform|flux"),
                 "min_flux": ("--min-flux", QUANTITY.pattern),
                 "min_deposition_rate": ("--min-deposition-rate", QUANTITY.pattern),
                 "max_uniformity": ("--max-uniformity", QUANTITY.pattern),
                 "resolution": ("--resolution", r"(\d+\.?\d*|\.\d+)"), "rounds": ("--rounds", r"\d+"),
                 "candidates": ("--candidates", r"\d+"), "target_error": ("--target-error", r"(\d+(\.\d*)?|\.\d+)%?"),
                 "copies": ("--copies", r"auto|\d+"), "threads": ("--threads", r"all|\d+")},
}


def study_options(kind, options, studio_):
    """The options of tubeflow-sweep or tubeflow-optimise for those of the
    page, each as --option=value so that no value is taken for an option."""
    argv = []
    for key, (option, pattern) in STUDY_OPTIONS[kind].items():
        text = str(options.get(key) or "").strip()
        if not text:
            continue
        if not re.fullmatch(pattern, text):
            raise StudioError(f"{option} {text}: not a value of {option}")
        argv.append(f"{option}={text}")
    if kind == "sweep":
        for setting in options.get("set") or []:
            name, _, values = str(setting).partition("=")
            parameter = table.by_name(name.strip())
            if parameter is None or parameter.block == "Placement" or parameter.name == "ConfigurationCount":
                raise StudioError(f"--set {setting}: not a parameter of the tube or the run to sweep")
            texts = [v.strip() for v in values.split(",")]
            if not all(parameter_file.DECIMAL.fullmatch(t) for t in texts):
                raise StudioError(f"--set {setting}: the values are decimal numbers separated by commas")
            argv.append(f"--set={parameter.name}={','.join(texts)}")
        grid = [f"{axis}={str(options.get(axis.lower()) or '').strip()}" for axis in ("ANGLE", "TILT", "DISTANCE")
                if str(options.get(axis.lower()) or "").strip()]
        for axis in grid:
            if not GRID.fullmatch(axis.split("=", 1)[1]):
                raise StudioError(f"{axis}: START:STOP:STEP or V1,V2,...")
        if grid:
            argv += ["--placement-grid"] + grid
        if not grid and not options.get("set"):
            raise StudioError("a sweep needs a parameter to sweep or a placement grid")
    elif not str(options.get("distance") or "").strip():
        raise StudioError("the search needs a distance or a range of distances (D0:D1)")
    region, centre = str(options.get("region") or "").strip(), str(options.get("centre") or "").strip()
    if region:
        parts = [decimal(p, "region") for p in region.split(",")]
        if len(parts) != 4:
            raise StudioError(f"region {region}: X0,X1,Y0,Y1")
        argv.append(f"--region={','.join(parts)}")
    elif centre:
        argv.append(f"--centre={decimal(centre, 'centre')}")
    units_file = str(options.get("units") or "").strip()
    if units_file:
        argv.append(f"--units={os.path.relpath(studio_.inside(units_file), studio_.root)}")
    if kind == "optimise":
        argv.append("--html")
    return argv


# ---------------------------------------------------------------- messages

MESSAGE = re.compile(r"^(Warning: )?(.*?) line (\d+): (.*)$")


def field_of_line(line, n):
    """The form's field that line `line` of a parameter file with n
    placements holds: 'Path', 'Version', 'Comment', a parameter name, or
    'placement K NAME' (K from 1); None for the ignored line 4 or a line
    past the values."""
    if line <= 3:
        return ("Path", "Version", "Comment")[line - 1] if line >= 1 else None
    if line == 4:
        return None
    slot = table.slot_at((line - 5) // 2, n)
    if slot is None:
        return None
    if slot.placement is None:
        return slot.parameter.name
    return f"placement {slot.placement + 1} {slot.parameter.name}"


def engine_messages(stderr, shown_names, n):
    """The lines of a run's or a check's standard error as messages, each
    with the field it names (None for a line about the file as a whole).
    `shown_names` maps the names of files in the lines to the names shown."""
    messages = []
    for text in stderr.splitlines():
        if not text.strip():
            continue
        for given, shown in shown_names.items():
            text = text.replace(given, shown)
        match = MESSAGE.match(text)
        field = None
        if match and match.group(2) in shown_names.values():
            line = int(match.group(3))
            field = field_of_line(line, n)
        messages.append({"severity": "warning" if text.startswith("Warning") else "error",
                         "field": field, "text": text})
    return messages


# ---------------------------------------------------------------- the studio

class Studio:
    def __init__(self, root, tubeflow=None, chart_library=None):
        self.root = os.path.realpath(root)
        self.chart_library = chart_library or os.environ.get("TUBEFLOW_STUDIO_CHART") or CHART_LIBRARY
        if not os.path.isdir(self.root):
            raise StudioError(f"{root}: not a directory")
        self.tubeflow = find_tubeflow(tubeflow)
        self.token = secrets.token_urlsafe(24)
        self.port = None
        self.state = os.path.join(self.root, STATE_DIRECTORY)
        self.children = {}         # run id: Popen of the runs this studio started
        self.lock = threading.Lock()
        self.finished_cache = {}   # (run directory, its set's time, region, centre): its candidates
        help_text = subprocess.run([self.tubeflow, "--help"], capture_output=True, text=True,
                                   timeout=30).stdout
        self.features = {"checkpoint": "--checkpoint-every" in help_text}

    # ---- paths

    def inside(self, relative, directory=False):
        """The real path of `relative` taken inside root; StudioError when it
        is absolute, leads out of root (also through a link) or, as a file,
        is not one."""
        relative = str(relative)
        if "\0" in relative or os.path.isabs(relative) or relative.startswith("~"):
            raise StudioError(f"{relative}: not a name inside the working directory", 403)
        real = os.path.realpath(os.path.join(self.root, relative))
        if real != self.root and not real.startswith(self.root + os.sep):
            raise StudioError(f"{relative}: outside the working directory", 403)
        if real == self.state or real.startswith(self.state + os.sep):
            raise StudioError(f"{relative}: the studio's own files", 403)
        return real

    def shown(self, real):
        return os.path.relpath(real, self.root)

    def write_file(self, real, text):
        """Writes text to a file inside root, never through a link."""
        os.makedirs(os.path.dirname(real), exist_ok=True)
        fd = os.open(real, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def walk(self):
        """(directory, names) of root and its directories down to MAX_DEPTH,
        without hidden ones and without following links."""
        for directory, subdirectories, names in os.walk(self.root):
            depth = 0 if directory == self.root else os.path.relpath(directory, self.root).count(os.sep) + 1
            subdirectories[:] = sorted(d for d in subdirectories if not d.startswith(".")
                                       and not os.path.islink(os.path.join(directory, d))
                                       and depth < MAX_DEPTH and d not in ("build", "node_modules"))
            if any(marker in names for marker in SET_MARKERS):
                subdirectories[:] = []  # below a result set: the parameter file a sweep wrote for its run
            yield directory, sorted(names)

    def listing(self):
        files, sets, units_files = [], [], []
        for directory, names in self.walk():
            if any(marker in names for marker in SET_MARKERS):
                sets.append(self.shown(directory))
                continue  # the files of a set are its results
            for name in names:
                real = os.path.join(directory, name)
                if not name.endswith(".txt") or os.path.islink(real):
                    continue
                kind = sniff(real)
                if kind == "parameters":
                    files.append(self.shown(real))
                elif kind == "units":
                    units_files.append(self.shown(real))
        return {"files": files, "sets": sets, "units": units_files}

    # ---- the parameter file

    def open_parameters(self, relative):
        """A parameter file of root by position, as tubeflow reads it, with
        the engine's messages; "" opens the project's sample, to be saved
        under a name of root."""
        real = self.inside(relative) if relative else parameter_file.SAMPLE
        try:
            parameters = parameter_file.read_parameters(real)
        except parameter_file.ParameterError as e:
            raise StudioError(str(e).replace(real, relative)) from None
        with open(real, encoding="utf-8", errors="replace", newline="") as f:
            text = f.read()
        return {"file": relative, "parameters": as_json(parameters), "text": text,
                "built_comment": built_comment(parameters),
                "check": self.check_text(text, relative or "parameters.txt")}

    def parameters_of(self, data):
        """The Parameters of the form's values; StudioError naming the field."""
        placements = data.get("placements", [])
        if len(placements) > table.MAX_PLACEMENTS:
            raise StudioError(f"{len(placements)} placements: at most {table.MAX_PLACEMENTS}")
        values = data.get("values", {})
        try:
            leading = {"TargetTransmitted": parameter_file.checked_value(
                "TargetTransmitted", table.by_name("TargetTransmitted"), str(values.get("TargetTransmitted", ""))),
                "ConfigurationCount": str(len(placements))}
            rows = [[parameter_file.checked_value(f"placement {k} {p.name}", p, str(text))
                     for p, text in zip(table.PLACEMENT, row)] for k, row in enumerate(placements, start=1)]
            if any(len(row) != len(table.PLACEMENT) for row in placements):
                raise parameter_file.ParameterError("a placement is three values: PlacementAngle, TiltAngle, Distance")
            run_values = {p.name: parameter_file.checked_value(p.name, p, str(values.get(p.name, "")))
                          for p in table.RUN}
        except parameter_file.ParameterError as e:
            raise StudioError(str(e)) from None
        texts = [str(data.get(name, "")) for name in ("path", "version", "comment")]
        for label, text in zip(("Path", "Version", "Comment"), texts):
            if "\n" in text or "\r" in text or len(text) > 255:
                raise StudioError(f"{label}: one line of at most 255 characters")
        return parameter_file.Parameters(texts[0], texts[1], texts[2], leading, rows, run_values)

    def check_text(self, text, shown_name, options=None):
        """tubeflow --check of a parameter file's text, as if it were the file
        `shown_name` of root: its messages, each at the field it names."""
        os.makedirs(self.state, exist_ok=True)
        fd, scratch = tempfile.mkstemp(prefix="check-", suffix=".txt", dir=self.state)
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            given = os.path.relpath(scratch, self.root)
            argv = [self.tubeflow, given, "--check"]
            if options:
                # The check of a run with these options; a checkpoint interval changes nothing read.
                argv += run_options(dict(options, checkpoint_every=""))
            done = subprocess.run(argv, cwd=self.root, capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(scratch)
        try:
            n = int(float(parameter_file.DECIMAL.match(text.split("\n")[7].strip()).group(0)))
        except (IndexError, AttributeError, ValueError):
            n = 0
        messages = engine_messages(done.stderr, {given: shown_name}, n)
        # A run from the studio makes its output directory inside root; the
        # check of such a file is then only that of the directory.
        missing = [m for m in messages if m["field"] == "Path" and "does not exist" in m["text"]
                   and self.missing_directory(text)]
        for m in missing:
            m.update(severity="note", text=f"the output directory {self.missing_directory(text)} does not exist "
                                            "yet: the studio makes it when the run starts")
        ok = done.returncode == 0 or (missing and all(m in missing or m["severity"] == "warning"
                                                      for m in messages))
        return {"ok": bool(ok), "n": n, "messages": messages}

    def missing_directory(self, text):
        """The output directory a parameter file's Path names when it lies
        inside root and does not exist yet, else None."""
        path = text.split("\n", 1)[0]
        if not path.endswith("/"):
            return None
        try:
            real = self.inside(path)
        except StudioError:
            return None
        return path if not os.path.exists(real) else None

    def save_parameters(self, data):
        relative = str(data.get("file", "")).strip()
        if not relative.endswith(".txt"):
            raise StudioError("a parameter file's name ends with .txt")
        real = self.inside(relative)
        text = self.parameters_of(data).text()
        if os.path.islink(real):
            raise StudioError(f"{relative}: a symbolic link; the studio writes no file through one", 403)
        if os.path.exists(real) and not data.get("overwrite"):
            with open(real, encoding="utf-8", errors="replace", newline="") as f:
                if f.read() != text:
                    return {"saved": False, "exists": True, "file": relative}
        self.write_file(real, text)
        return {"saved": True, "file": relative, "text": text}

    def units(self, relative):
        from . import units
        real = self.inside(relative)
        try:
            values = units.read_units(real)
        except units.UnitsError as e:
            raise StudioError(str(e).replace(real, relative)) from None
        return {"file": relative, "TubeRadius_mm": values["TubeRadius"].to("mm").magnitude}

    # ---- runs

    def run_directory(self, run_id):
        if not re.fullmatch(r"[0-9]{8}-[0-9]{6}-[0-9]+", str(run_id)):
            raise StudioError(f"no run {run_id}", 404)
        return os.path.join(self.state, "runs", run_id)

    def parameter_file_of(self, data):
        """The saved parameter file a job names (its name relative to root, as
        an argument that cannot be taken for an option) and its Path."""
        relative = str(data.get("file", "")).strip()
        real = self.inside(relative)
        if not os.path.isfile(real):
            raise StudioError(f"{relative}: no such file: save the parameter file first")
        try:
            path = parameter_file.read_parameters(real).path
        except parameter_file.ParameterError as e:
            raise StudioError(str(e).replace(real, relative)) from None
        name = os.path.relpath(real, self.root)
        return (name if not name.startswith("-") else "./" + name), path

    def start_run(self, data):
        name, path = self.parameter_file_of(data)
        set_directory = os.path.dirname(os.path.join(self.root, path)) if path else self.root
        set_real = self.inside(os.path.relpath(set_directory, self.root))
        options = run_options(data.get("options", {}))
        if path.endswith("/") and not os.path.isdir(set_real):
            os.makedirs(set_real)
        return self.spawn("run", [self.tubeflow, name] + options, name, self.shown(set_real),
                          data.get("options", {}))

    def start_study(self, data):
        """A sweep (tubeflow-sweep) or a search of the best placement
        (tubeflow-optimise) of a saved parameter file, into a directory of root."""
        kind = data.get("kind")
        if kind not in STUDY_OPTIONS:
            raise StudioError(f"kind {kind}: sweep or optimise")
        name, _ = self.parameter_file_of(data)
        out = str(data.get("out") or kind).strip().rstrip("/")
        out_real = self.inside(out)
        if out_real == self.root:
            raise StudioError("the study needs a directory of its own inside the working directory")
        argv = [sys.executable, os.path.join(TOOLS, f"tubeflow-{kind}"), f"--from={name}",
                f"--out={self.shown(out_real)}", f"--tubeflow={self.tubeflow}"]
        argv += study_options(kind, data.get("options", {}), self)
        return self.spawn(kind, argv, name, self.shown(out_real), data.get("options", {}))

    def spawn(self, kind, command, name, directory_shown, options):
        """Starts a job as a process of its own, in a session of its own (so
        that it outlives the studio and Stop reaches all its processes, as
        Ctrl-C does), its console kept in the studio's directory."""
        with self.lock:
            run_id = time.strftime("%Y%m%d-%H%M%S") + f"-{len(self.children) + 1}"
            directory = self.run_directory(run_id)
            os.makedirs(directory)
            out = open(os.path.join(directory, "stdout.txt"), "wb")
            err = open(os.path.join(directory, "stderr.txt"), "wb")
            try:
                child = subprocess.Popen(command, cwd=self.root, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, start_new_session=True,
                                         env=dict(os.environ, MPLBACKEND="Agg"))
            finally:
                out.close()
                err.close()
            shown = [f"tubeflow-{kind}" if kind != "run" else "tubeflow"] + command[1 if kind == "run" else 2:]
            shown = [a for a in shown if not a.startswith("--tubeflow=")]
            record = {"id": run_id, "kind": kind, "argv": shown, "command": command, "file": name,
                      "set": directory_shown, "pid": child.pid, "started": time.time(), "options": options}
            with open(os.path.join(directory, "run.json"), "w", encoding="utf-8") as f:
                json.dump(record, f)
            self.children[run_id] = child
        threading.Thread(target=self._reap, args=(run_id, child), daemon=True).start()
        return self.run_state(run_id)

    def _reap(self, run_id, child):
        status = child.wait()
        with open(os.path.join(self.run_directory(run_id), "status"), "w", encoding="utf-8") as f:
            f.write(f"{status}\n")

    def _record(self, run_id):
        with open(os.path.join(self.run_directory(run_id), "run.json"), encoding="utf-8") as f:
            return json.load(f)

    def _alive(self, run_id, record):
        """Whether the run's process still runs: a child of this studio, or,
        after a restart, the process of that id running tubeflow in root."""
        child = self.children.get(run_id)
        if child is not None:
            return child.poll() is None
        pid = record["pid"]
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            return argv == record.get("command") and os.path.realpath(f"/proc/{pid}/cwd") == self.root
        except OSError:
            return False

    def run_state(self, run_id, with_logs=True):
        directory = self.run_directory(run_id)
        try:
            record = self._record(run_id)
        except OSError:
            raise StudioError(f"no run {run_id}", 404) from None
        running = self._alive(run_id, record)
        status = None
        try:
            with open(os.path.join(directory, "status"), encoding="utf-8") as f:
                status = int(f.read().strip())
        except (OSError, ValueError):
            pass
        if running:
            status = None
        state = dict(record, running=running, status=status)
        if with_logs:
            state["stdout"] = tail(os.path.join(directory, "stdout.txt"))
            state["stderr"] = tail(os.path.join(directory, "stderr.txt"))
            set_real = os.path.join(self.root, record["set"])
            state["progress"] = tail(os.path.join(set_real, "Progress.txt"))
            state["published"] = stamp(os.path.join(set_real, "Statistics_export_Config1.txt"))
            state["end"] = end_lines(state["stdout"] + "\n" + state["stderr"])
            if record.get("kind") == "optimise":
                state["rounds"] = candidates(set_real)
            if record.get("kind") in STUDY_OPTIONS:
                state["finished"] = self.finished_runs(set_real, record.get("options") or {})
        return state

    def finished_runs(self, directory, options):
        """The candidates of every run of a sweep or search that has finished
        (its set holds its TargetTransmitted, or its target error ended it), as [{"run": NAME, "rows":
        [...]}], read from each run's own set as it ends, before the study
        writes its summary. A set is read once for each time it is published."""
        from . import report, results
        region = centre = None
        try:
            if str(options.get("region") or "").strip():
                region = tuple(float(v) for v in str(options["region"]).split(","))
            elif str(options.get("centre") or "").strip():
                centre = float(options["centre"])
        except (ValueError, TypeError):
            region = centre = None
        found = []
        for real in study_run_directories(directory):
            export = os.path.join(real, SET_MARKERS[1])
            key = (real, stamp(export), region, centre)
            if key[1] is None:
                continue
            if key not in self.finished_cache:
                try:
                    target = float(parameter_file.read_parameters(
                        os.path.join(real, "SimulationParameters", "parameters.txt")).value("TargetTransmitted"))
                    if results.read_tube_counters(real)["TR"][0] < target and not ended_by_target_error(real):
                        continue  # a segment of a run that goes on
                    rows = [{k: float(row[k]) for k in CANDIDATE_COLUMNS if k in row}
                            for row in report.read_run(real, region, centre)["rows"]]
                except (results.ResultError, parameter_file.ParameterError, OSError, ValueError, KeyError):
                    continue
                self.finished_cache[key] = rows
            found.append({"run": os.path.relpath(real, directory), "rows": self.finished_cache[key]})
        return found

    def runs(self):
        directory = os.path.join(self.state, "runs")
        ids = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
        states = []
        for run_id in ids:
            try:
                states.append(self.run_state(run_id, with_logs=False))
            except (StudioError, OSError, ValueError):
                continue
        return states

    def stop_run(self, run_id):
        """Stops a run as Ctrl-C does: it keeps its whole molecules and writes every file."""
        record = self._record(run_id)
        if not self._alive(run_id, record):
            raise StudioError(f"run {run_id} has ended")
        os.killpg(record["pid"], signal.SIGINT)
        return {"stopping": run_id}

    # ---- results

    def result_set(self, relative):
        from . import results
        import numpy as np
        real = self.inside(relative)
        try:
            path, comment, params = results.read_summary(os.path.join(real, results.SUMMARY))
            counters = results.read_tube_counters(real)
        except results.ResultError as e:
            raise StudioError(str(e).replace(self.root + os.sep, "")) from None
        tr = counters["TR"][0]
        cells, size = params["MapCells"], params["MapSize"]
        maps = []
        for n in range(1, len(params["Configurations"]) + 1):
            try:
                counts = results.read_image(os.path.join(real, f"Image_Config{n}.txt"), cells)
            except results.ResultError:
                continue
            shown, block = counts, 1
            if cells > MAX_SHOWN_CELLS:
                block = math.ceil(cells / MAX_SHOWN_CELLS)
                pad = (-cells) % block
                padded = np.pad(counts, ((0, pad), (0, pad)))
                m = padded.shape[0] // block
                shown = padded.reshape(m, block, m, block).sum(axis=(1, 3))
            flux = results.flux_map(shown, tr, cells / block, size) if tr > 0 else shown * 0.0
            maps.append({"placement": n, "cells": int(shown.shape[0]), "size": size,
                         "flux": [round(float(v), 6) for v in flux.ravel()],
                         "landed": float(counts.sum())})
        files = sorted(name for name in os.listdir(real) if DOWNLOADS.fullmatch(name)
                       and os.path.isfile(os.path.join(real, name)))
        runlog = None
        try:
            runlog = results.read_run_log(real)
        except results.ResultError:
            pass
        return {"set": relative, "comment": comment, "params": params,
                "counters": {k: v[0] for k, v in counters.items()}, "maps": maps, "files": files,
                "runlog": runlog, "published": stamp(os.path.join(real, "Statistics_export_Config1.txt"))}

    def report(self, data):
        """tubeflow-report of a set, with its HTML page and summary.csv."""
        relative = str(data.get("set", ""))
        real = self.inside(relative)
        argv = [sys.executable, os.path.join(TOOLS, "tubeflow-report"), os.path.relpath(real, self.root),
                "--html"]
        rank = str(data.get("rank") or "uniformity")
        if rank not in ("uniformity", "mean", "peak"):
            raise StudioError(f"rank {rank}: uniformity, mean or peak")
        argv += ["--rank", rank]
        region, centre = str(data.get("region") or "").strip(), str(data.get("centre") or "").strip()
        argv += region_arguments(region, centre)
        units_file = str(data.get("units") or "").strip()
        if units_file:
            argv += ["--units", os.path.relpath(self.inside(units_file), self.root)]
        done = subprocess.run(argv, cwd=self.root, capture_output=True, text=True, timeout=600,
                              env=dict(os.environ, MPLBACKEND="Agg"))
        rows = []
        csv_name = os.path.join(real, "summary.csv")
        if done.returncode == 0 and os.path.isfile(csv_name):
            with open(csv_name, encoding="utf-8", newline="") as f:
                rows = list(csv.DictReader(f))
        return {"status": done.returncode, "stdout": done.stdout, "stderr": done.stderr, "rows": rows,
                "set": relative}


def as_json(parameters):
    values = dict(parameters.leading)
    values.update(parameters.run_values)
    return {"path": parameters.path, "version": parameters.version, "comment": parameters.comment,
            "values": values, "placements": parameters.placements}


CANDIDATE_COLUMNS = ("PlacementAngle", "TiltAngle", "Distance", "mean_flux", "mean_flux_se", "uniformity",
                     "uniformity_se", "smooth_uniformity", "smooth_uniformity_se")


def study_run_directories(directory):
    """The directories of the runs of a sweep (DIR/NAME) or a search
    (DIR/round-N, DIR/round-N/placements=A-B): those one or two levels down
    that hold a run's parameter file, in the order of their names."""
    found = []
    for depth in (1, 2):
        for here in glob.glob(os.path.join(glob.escape(directory), *["*"] * depth)):
            if not os.path.islink(here) and os.path.isfile(os.path.join(here, "SimulationParameters", "parameters.txt")):
                found.append(here)
    return sorted(found)


# The engine's last word on a run that its --target-error ended before TargetTransmitted.
TARGET_ERROR_END = re.compile(r"^(The target error of .* ended the run after |The earlier run already meets the target error)")


def ended_by_target_error(run_directory):
    """Whether the last segment of a study's run (its console in tubeflow.log)
    ended at its target error; a later segment's words stand over an earlier's."""
    lines = [line for line in tail(os.path.join(run_directory, "tubeflow.log")).split("\n") if "target error" in line]
    return bool(lines) and bool(TARGET_ERROR_END.match(lines[-1]))


def candidates(directory):
    """The candidates of each finished round of a search (round-N/summary.csv,
    written as the round ends), as [{"round": N, "rows": [...]}]."""
    rounds = []
    try:
        names = os.listdir(directory)
    except OSError:
        return rounds
    for name in sorted((n for n in names if re.fullmatch(r"round-\d+", n)), key=lambda n: int(n[6:])):
        try:
            with open(os.path.join(directory, name, "summary.csv"), encoding="utf-8", newline="") as f:
                rows = [{k: float(row[k]) for k in CANDIDATE_COLUMNS if row.get(k) not in (None, "")}
                        for row in csv.DictReader(f)]
        except (OSError, ValueError):
            continue
        rounds.append({"round": int(name[6:]), "rows": rows})
    return rounds


def built_comment(parameters):
    """The comment tubeflow-params builds from the values ("Tube of 8 radii,
    exit angle 30°, molecular flow; 3 placements"), None when they do not
    make one."""
    from . import titles
    try:
        return titles.built_comment(parameters.typed())
    except (ValueError, KeyError):
        return None


def finite(value):
    """The value with every number that JSON cannot hold (nan, inf) as None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def sniff(real):
    """'parameters' for a file that reads as a parameter file, 'units' for a
    units file, None otherwise: from its first lines."""
    try:
        if os.path.getsize(real) > 1 << 16:
            return None
        with open(real, encoding="utf-8", newline="") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError):
        return None
    if any(re.match(r"\s*TubeRadius\s*=", line) for line in lines):
        return "units"
    values = lines[5:5 + 2 * table.value_count(0):2]
    numbers = sum(1 for v in values if parameter_file.DECIMAL.match(v.strip()))
    return "parameters" if len(values) >= table.value_count(0) and numbers >= 0.8 * len(values) else None


def tail(file_name, limit=16384):
    try:
        with open(file_name, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(size - limit, 0))
            return f.read().decode("utf-8", errors="replace")
    except OSError:
        return ""


def stamp(file_name):
    try:
        return os.stat(file_name).st_mtime_ns
    except OSError:
        return None


def end_lines(text):
    """The end-of-run lines: the tube's coefficients and what the set holds,
    and an interruption or a refusal."""
    keep = ("The tube:", "The result set", "The run ", "Interrupted")
    return [line for line in text.splitlines() if line.startswith(keep) or " line " in line
            and line.split(" ")[0].endswith(".txt")]


# ---------------------------------------------------------------- HTTP

class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "tubeflow-studio"
    sys_version = ""
    studio = None  # set by make_server

    def log_message(self, format, *args):  # quiet: the page shows what matters
        pass

    # ---- the gate every request passes

    def allowed_hosts(self):
        port = self.studio.port
        return {f"127.0.0.1:{port}", f"localhost:{port}"}

    def token_given(self, query):
        given = query.get("token", [""])[0]
        if not given:
            cookie = http.cookies.SimpleCookie()
            try:
                cookie.load(self.headers.get("Cookie", ""))
            except http.cookies.CookieError:
                pass
            given = cookie[COOKIE].value if COOKIE in cookie else ""
        return hmac.compare_digest(given.encode(), self.studio.token.encode())

    def gate(self, query):
        """None when the request may go on, else the status that refuses it."""
        if self.headers.get("Host", "") not in self.allowed_hosts():
            return 403  # a name that was made to point here, or another port
        origin = self.headers.get("Origin")
        if origin is not None and origin not in {f"http://{h}" for h in self.allowed_hosts()}:
            return 403
        if self.headers.get("Sec-Fetch-Site", "same-origin") not in ("same-origin", "none"):
            return 403
        if not self.token_given(query):
            return 403
        return None

    # ---- responses

    def send(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Content-Security-Policy" for name, _ in headers):
            self.send_header("Content-Security-Policy", PAGE_POLICY)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, value, status=200):
        self.send(status, json.dumps(finite(value), allow_nan=False, default=str))

    def refuse(self, status, message=None):
        self.send_json({"error": message or {403: "refused: this address needs the studio's token"}.get(
            status, "refused")}, status)

    def body(self):
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            raise StudioError("a request body is JSON (Content-Type: application/json)", 415)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise StudioError("request too large", 413)
        try:
            value = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            raise StudioError("not JSON") from None
        if not isinstance(value, dict):
            raise StudioError("not a JSON object")
        return value

    # ---- routes

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")

    def handle_request(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        status = self.gate(query)
        if status is not None:
            return self.refuse(status)
        try:
            if method == "GET" and url.path == "/" and "token" in query:
                # The token moves into a cookie that only this origin sends,
                # and leaves the address bar (and any Referer).
                cookie = f"{COOKIE}={self.studio.token}; Path=/; HttpOnly; SameSite=Strict"
                return self.send(303, b"", "text/plain", [("Set-Cookie", cookie), ("Location", "/")])
            if method == "GET":
                return self.get(url.path, {k: v[0] for k, v in query.items()})
            return self.post(url.path, self.body())
        except StudioError as e:
            return self.send_json({"error": str(e)}, e.status)
        except (BrokenPipeError, ConnectionResetError):
            return None
        except OSError as e:  # a file of DIR that cannot be read or written: said, not a dropped connection
            where = os.path.relpath(e.filename, self.studio.root) if e.filename else "the working directory"
            return self.send_json({"error": f"{where}: {e.strerror}"}, 500)

    def get(self, path, query):
        studio = self.studio
        if path == "/":
            path = "/index.html"
        name = path.lstrip("/")
        if name == "favicon.ico":
            return self.send(204, b"", "image/x-icon")
        if name == CHART_PAGE_FILE:
            try:
                with open(studio.chart_library, "rb") as f:
                    return self.send(200, f.read(), "text/javascript; charset=utf-8")
            except OSError:
                raise StudioError(f"the chart library {studio.chart_library} is not installed", 404) from None
        if name in PAGE_FILES:
            with open(os.path.join(PAGE_DIRECTORY, name), "rb") as f:
                return self.send(200, f.read(), PAGE_FILES[name])
        if path == "/api/state":
            from . import units
            return self.send_json({"root": studio.root, "table": [p._asdict() for p in table.PARAMETERS],
                                   "unit_words": {"flux": units.FLUX_WORDS, "deposition": units.DEPOSITION_UNIT},
                                   "max_placements": table.MAX_PLACEMENTS,
                                   "features": dict(studio.features, chart=os.path.isfile(studio.chart_library)),
                                   "chart_library": studio.chart_library,
                                   **studio.listing(), "runs": studio.runs()})
        if path == "/api/parameters":
            return self.send_json(studio.open_parameters(query.get("file", "")))
        if path == "/api/units":
            return self.send_json(studio.units(query.get("file", "")))
        if path == "/api/set":
            return self.send_json(studio.result_set(query.get("set", "")))
        if path == "/api/run":
            return self.send_json(studio.run_state(query.get("id", "")))
        if path == "/api/events":
            return self.events(query.get("id", ""))
        if path == "/api/file":
            return self.file(query.get("file", ""), query.get("download") == "1")
        raise StudioError(f"no page {path}", 404)

    def post(self, path, data):
        studio = self.studio
        if path == "/api/check":
            name = str(data.get("file") or "parameters.txt")
            parameters = studio.parameters_of(data)
            text = parameters.text()
            return self.send_json(dict(studio.check_text(text, name, data.get("options")), text=text,
                                       built_comment=built_comment(parameters)))
        if path == "/api/save":
            return self.send_json(studio.save_parameters(data))
        if path == "/api/start":
            return self.send_json(studio.start_run(data))
        if path == "/api/study":
            return self.send_json(studio.start_study(data))
        if path == "/api/stop":
            return self.send_json(studio.stop_run(str(data.get("id", ""))))
        if path == "/api/report":
            return self.send_json(studio.report(data))
        raise StudioError(f"no action {path}", 404)

    def file(self, relative, download):
        real = self.studio.inside(relative)
        if not os.path.isfile(real) or not DOWNLOADS.fullmatch(os.path.basename(real)):
            raise StudioError(f"{relative}: not a result file", 404)
        with open(real, "rb") as f:
            data = f.read()
        content_type = mimetypes.guess_type(real)[0] or "text/plain"
        if content_type.startswith("text/"):
            content_type += "; charset=utf-8"
        headers = [("Content-Security-Policy", FILE_POLICY)]
        if download:
            quoted = urllib.parse.quote(os.path.basename(real))
            headers.append(("Content-Disposition", f"attachment; filename*=UTF-8''{quoted}"))
        return self.send(200, data, content_type, headers)

    def events(self, run_id):
        """The run's state as server-sent events, one whenever it changes,
        until the run has ended."""
        state = self.studio.run_state(run_id)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.end_headers()
        last = None
        try:
            while True:
                text = json.dumps(finite(state), allow_nan=False, default=str)
                if text != last:
                    self.wfile.write(f"data: {text}\n\n".encode())
                    self.wfile.flush()
                    last = text
                if not state["running"]:
                    break
                time.sleep(0.4)
                state = self.studio.run_state(run_id)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def make_server(studio, port=0):
    handler = type("StudioHandler", (Handler,), {"studio": studio})
    server = Server(("127.0.0.1", port), handler)
    studio.port = server.server_address[1]
    return server


def arguments(argv):
    parser = cli.Parser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", nargs="?", default=".", metavar="DIR",
                        help="the working directory: parameter files, result sets, runs (default: .)")
    parser.add_argument("--port", type=int, default=0, help="the port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--no-browser", action="store_true", help="only print the address")
    parser.add_argument("--tubeflow", metavar="PATH", help="the tubeflow program (default: build/tubeflow)")
    parser.add_argument("--chart-library", metavar="FILE",
                        help=f"the charting library the page draws with (default: $TUBEFLOW_STUDIO_CHART or {CHART_LIBRARY})")
    cli.add_version(parser)
    return parser.parse_args(argv)


def main(argv):
    args = arguments(argv[1:])
    try:
        studio = Studio(args.directory, args.tubeflow, args.chart_library)
        server = make_server(studio, args.port)
    except (StudioError, OSError) as e:
        return cli.failure(PROGRAM, e)
    address = f"http://127.0.0.1:{studio.port}/?token={studio.token}"
    print(f"{PROGRAM}: serving {studio.root} at {address}", flush=True)
    print(f"{PROGRAM}: Ctrl-C ends the studio; runs started from it go on", flush=True)
    if not args.no_browser and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
                                or sys.platform == "darwin"):
        import webbrowser
        threading.Thread(target=webbrowser.open, args=(address,), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
