"""Sweeps, and the command tubeflow-sweep: run tubeflow for every combination
of parameter values and substrate placements.

  tubeflow-sweep --set TubeLength=4,6,8,10 [--set ExitAngle=0,30 ...]
                 [--placement-grid ANGLE=0:30:5 TILT=0:30:10 DISTANCE=5,8]
                 [--from FILE] [--out DIR] [--cores queue|share]
                 [--jobs N] [--threads N|all | --reference] [--centre SIDE | --region ...]
                 [--launcher local|mpirun|slurm [--ranks R] ...]

Every combination gets its own directory under DIR, named after its values
(TubeLength=4_ExitAngle=30), holding its parameter file
(SimulationParameters/parameters.txt), the result files and tubeflow.log.
--placement-grid replaces the file's placements by the product of the values
of each axis (START:STOP:STEP, STOP included when it lies on the step, or
V1,V2,...): up to 30 placements share one run of the tube (placements cost
only the substrate step); more are split over runs as even as can be
(TubeLength=4_placements=1-16, ..._placements=17-31), all with the same seeds,
so that every placement receives the same molecules.

Each run is tubeflow's parallel mode (--reference: the reference mode). By
default (--cores queue) one run after another runs on every core. With
--cores share as many runs go at once as there are cores, the cores split
among them as threads; when a run ends its cores go to the next run waiting
or, when none waits, to the runs still going, each stopped (SIGINT, which
keeps every molecule it completed) and continued on more threads up to the
same total (not with --target-error, whose check points count from the start
of a segment). The result files are the same either way
(the parallel mode gives the same files for any thread count and any point of
interruption); --jobs and --threads fix the runs at once and their threads
instead. A run that already exists is continued up to TargetTransmitted
instead of started over (in the parallel mode, which goes on from the next
molecule, or from molecule 0 of its own streams after a reference-mode run),
so an interrupted sweep (Ctrl-C stops the running runs cleanly; they keep
their results) goes on where it stopped when the same command is given again.
At the end DIR/summary.csv holds one row per run and placement (the swept
values, the transmission coefficient and the columns of tubeflow-report,
among them each placement's angle, tilt and distance; for a grid the most
uniform placements are printed too) and DIR/summary.png
shows the transmission coefficient (the uniformity, for a grid alone) and
each placement's mean flux coefficient against the first swept value (the
first axis of the grid), with error bars.
"""

import argparse
import copy
import csv
import fcntl
import itertools
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np

from . import batches, cli, decisions, launchers, slurm, titles
from . import parameter_file as params_tool
from . import report as report_tool
from .results import (EXPORT_MARKER, TUBE_STATISTICS, ResultError, read_export, read_lines,
                      value_after)

PROGRAM = "tubeflow-sweep"
DEFAULT_CORES = "queue"  # measured the faster: doc/study.md
LOG = "tubeflow.log"
LOCK = "tubeflow.lock"
PARAMETERS = os.path.join("SimulationParameters", "parameters.txt")
SEED_NAMES = ("Seed0", "Seed1", "Seed2", "Seed3")


class SweepError(Exception):
    """Bad options or runs that do not fit: one line for the user."""


# ---------------------------------------------------------------- the runs

def value_text(text):
    """A swept value as it appears in a directory name."""
    return text.replace("/", "_")


class Run:
    """One combination of the swept values (and, with a placement grid, one
    group of its placements) and its directory."""

    def __init__(self, sweep_dir, combination, parameters, first_placement=None):
        self.combination = combination  # [(name, text), ...]
        words = [f"{n}={value_text(v)}" for n, v in combination]
        if first_placement is not None:
            last = first_placement + len(parameters.placements) - 1
            words.append(f"placements={first_placement}-{last}")
        self.name = "_".join(words)
        self.directory = os.path.join(sweep_dir, self.name)
        self.parameters = parameters
        self.target = int(float(parameters.value("TargetTransmitted")))
        self.process = None
        self.status = None
        self.threads = None       # threads of the running segment (None: the reference mode)
        self.more_threads = None  # threads of the segment to follow, once this one stops
        self.failure = None       # why the run failed, where its exit status does not tell

    def file(self, name):
        return os.path.join(self.directory, name)

    def failure_words(self):
        return self.failure or f"tubeflow exited with status {self.status} (see {self.file(LOG)})"

    def transmitted(self):
        """Molecules transmitted so far and whether a run can continue them."""
        if os.path.exists(self.file(EXPORT_MARKER)):
            return read_export(self.file(EXPORT_MARKER))["TR"][0], True
        if os.path.exists(self.file(TUBE_STATISTICS)):
            lines = read_lines(self.file(TUBE_STATISTICS))
            text, _ = value_after(lines, "TR: ", self.file(TUBE_STATISTICS))
            return float(text), False  # without placements a run cannot be continued
        return 0.0, False

    def check_existing(self):
        """Refuses a directory whose parameter file holds other values than
        this sweep gives it (apart from the target and the seeds, which a
        continuation changes)."""
        existing = self.file(PARAMETERS)
        if not os.path.exists(existing):
            return
        try:
            earlier = params_tool.read_parameters(existing)
        except params_tool.ParameterError as e:
            raise SweepError(str(e)) from None
        ignored = ("TargetTransmitted",) + SEED_NAMES
        want = [(n, v) for n, v in self.parameters.names_and_values() if n not in ignored]
        have = [(n, v) for n, v in earlier.names_and_values() if n not in ignored]
        for (name, value), (_, old) in zip(want, have):
            if float(value) != float(old):
                raise SweepError(f"{existing}: {name} is {old}, this sweep gives it {value}; "
                                 "use another --out or remove that directory")
        if len(want) != len(have):
            raise SweepError(f"{existing}: {len(have)} values, this sweep gives "
                             f"{len(want)}; use another --out or remove that directory")

    def remaining(self):
        done, _ = self.transmitted()
        return max(self.target - int(done), 0)

    def start(self, launcher, threads, engine_options=()):
        """Starts the segment of prepare() on this machine."""
        command = self.prepare(launcher, threads, engine_options)
        log = open(self.file(LOG), "a", encoding="utf-8")
        # Its own process group: a Ctrl-C at the terminal reaches the sweep
        # alone, which passes it on and waits for the run to write its files.
        self.process = subprocess.Popen(command, cwd=self.directory, stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        process_group=0)
        log.close()
        self.started = time.monotonic()

    def prepare(self, launcher, threads, engine_options=()):
        """Writes the parameter file and returns the command of tubeflow as
        the launcher starts it (launchers.Launcher: itself, under mpirun, or
        as a task of a job array): in the parallel mode
        on `threads` threads (a number or "all") up to --total
        TargetTransmitted, in the reference mode when `threads` is None.

        A continued segment always runs in the parallel mode: it goes on from
        the next molecule of Molecules.txt, or, after a reference-mode
        segment, from molecule 0 of the parallel mode's own streams, so it
        repeats no molecule with the same seeds. (The reference mode would
        start its sequential streams from the seeds again and repeat the
        earlier molecules.) The parameter file is the same for every segment,
        so the result files do not tell how the run was cut."""
        done, can_continue = self.transmitted()
        segments = self.segments() if can_continue and done > 0 else 0
        self.segment_start = done if segments else 0.0
        self.segment_target = self.target - int(self.segment_start)
        if segments and threads is None:
            threads = "1"  # one core a run, as the reference mode
        segment = copy.deepcopy(self.parameters)
        segment.path = "./"
        os.makedirs(os.path.dirname(self.file(PARAMETERS)), exist_ok=True)
        with open(self.file(PARAMETERS), "w", encoding="utf-8", newline="\n") as f:
            f.write(segment.text())
        command = launcher.command()
        if threads is not None:
            command += ["--threads", str(threads), "--total", str(self.target)]
        command += list(engine_options)
        with open(self.file("sweep-segments.txt"), "a", encoding="utf-8") as f:
            mode = "reference mode" if threads is None else f"--threads {threads}"
            if launcher.kind == "mpirun":
                mode = f"{launcher.ranks} ranks of {mode}"
            elif launcher.kind == "slurm":
                mode = f"a task of a job array, {launcher.ranks} rank(s) of {mode}"
            f.write(f"segment {segments + 1}: {mode}, from {int(self.segment_start)} to "
                    f"{self.target} transmitted, seeds "
                    + " ".join(segment.value(n) for n in SEED_NAMES) + "\n")
        self.threads, self.more_threads, self.started = threads, None, time.monotonic()
        return command

    def time_to_go(self):
        """Seconds the running segment still needs at its rate so far, from its
        progress file; infinite before its first report."""
        done = self.transmitted_so_far() - self.segment_start
        if done <= 0:
            return math.inf
        return (time.monotonic() - self.started) * (self.segment_target - done) / done

    def transmitted_so_far(self):
        """Molecules transmitted so far, while the run goes as its progress
        file tells (every 5 % of its segment)."""
        if self.process is None or self.process.poll() is not None:
            return self.transmitted()[0]
        percent = 0
        try:
            lines = read_lines(self.file("Progress.txt"))
        except ResultError:
            lines = []  # not there yet, or not a file a run wrote
        for line in lines:
            head = line.split(" % (", 1)[0]
            if head.isdigit():
                percent = int(head)
        return self.segment_start + percent / 100 * self.segment_target

    def segments(self):
        """How many segments the sweep has run in this directory."""
        try:
            return max(1, sum(1 for line in read_lines(self.file("sweep-segments.txt"))
                              if line.startswith("segment")))
        except ResultError:
            return 1


# ---------------------------------------------------------------- running

Stop = launchers.Stop  # the signal that asked the sweep to stop, 0 while none has


# A running segment is stopped and continued on more threads only when it has
# at least this long to go: a restart costs a read-back and a write of its
# result files.
RESTART_WORTH = 2.0  # seconds


class Plan:
    """How the cores are shared among the runs: `cores` cores, and either a
    fixed `jobs` runs at once on `threads` threads each (threads None: the
    reference mode), or `dynamic`: the cores split among the runs at once and
    handed on as runs end."""

    def __init__(self, cores, jobs, threads, dynamic=False, restarts=True):
        self.cores, self.jobs, self.threads = cores, jobs, threads
        self.dynamic = dynamic
        self.restarts = restarts  # whether running segments may be continued on more threads


def split(cores, count):
    """`cores` shared out over `count` runs as evenly as can be, the larger
    shares first."""
    return [cores // count + (1 if k < cores % count else 0) for k in range(count)]


def free_cores(plan, running):
    """The cores that no running run holds (a run being restarted holds the
    threads of its next segment)."""
    return plan.cores - sum(int(r.more_threads or r.threads) for r in running)


def starts(plan, pending, running):
    """The threads of each pending run to start now, in order."""
    if not plan.dynamic:
        return [plan.threads] * min(len(pending), plan.jobs - len(running))
    free = free_cores(plan, running)
    return split(free, min(len(pending), free)) if free > 0 else []


def more_threads(plan, running):
    """{run: threads} for the running segments that are to go on with more
    threads: the free cores, one by one, to the run with the most time to go
    per thread, among those with at least RESTART_WORTH to go."""
    free = free_cores(plan, running)
    going = [r for r in running if r.more_threads is None]
    threads = {r: int(r.threads) for r in going}
    to_go = {r: r.time_to_go() for r in going}
    worth = [r for r in going if to_go[r] >= RESTART_WORTH]
    for _ in range(free if worth else 0):
        run = max(worth, key=lambda r: to_go[r] / threads[r])
        threads[run] += 1
    return {r: n for r, n in threads.items() if n > int(r.threads)}


def run_all(runs, plan, launcher, progress, engine_options=()):
    """Runs what remains of every run as the plan shares the cores out,
    each started by the launcher (launchers.Launcher). Returns the runs that
    failed."""
    pending = [r for r in runs if r.remaining() > 0]
    running, failed = [], []

    def on_signal(number, _frame):
        Stop.signal_number = number
        for r in running:
            if r.process.poll() is None:
                r.process.send_signal(number)

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    ticks = 0
    try:
        while pending or running:
            ticks += 1
            if ticks % 10 == 0:
                progress.refresh(runs)
            if not Stop.signal_number:
                for threads in starts(plan, pending, running):
                    run = pending.pop(0)
                    run.start(launcher, threads, engine_options)
                    running.append(run)
                if plan.dynamic and plan.restarts and not pending:
                    for run, threads in more_threads(plan, running).items():
                        run.more_threads = str(threads)
                        run.process.send_signal(signal.SIGINT)  # keeps every molecule completed
            time.sleep(0.05)
            for run in [r for r in running if r.process.poll() is not None]:
                status = run.process.returncode
                if run.more_threads and status in (130, -signal.SIGINT) and not Stop.signal_number:
                    run.start(launcher, run.more_threads, engine_options)
                    continue
                running.remove(run)
                run.status = status
                progress.refresh(runs)
                if run.status == 0:
                    pass
                elif not (Stop.signal_number and run.status in launcher.stopped):
                    failed.append(run)
            if Stop.signal_number and not running:
                break
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    return failed


class Progress:
    """A bar over the transmitted molecules of all runs, with the time to go
    (tqdm on standard error). TargetTransmitted of each run is its share of
    the total; a run that a target error ends early counts as complete. The
    runs that go on to the count of their grid's other groups (extend) add
    what they still need to the total and are counted from where they stood,
    so that the bar never goes back."""

    def __init__(self, runs, program=PROGRAM):
        from tqdm import tqdm
        total = sum(r.target for r in runs)
        self.program = program
        self.extended = {}  # run name: (molecules counted for it before, its count then)
        self.seen = {}  # run name: molecules the bar counted for it last
        self.bar = tqdm(total=total, initial=self.count(runs), unit=" molecules",
                        unit_scale=True, desc=program, file=sys.stderr, dynamic_ncols=True)

    def count(self, runs):
        done = 0
        for r in runs:
            if r.name in self.extended:
                credit, start = self.extended[r.name]
                counted = credit + max(0, min(r.transmitted_so_far(), r.target) - start)
            else:
                counted = r.target if r.status == 0 else min(r.transmitted_so_far(), r.target)
            self.seen[r.name] = counted
            done += counted
        return int(done)

    def extend(self, runs, behind):
        """The runs `behind` go on to their new targets (runs_behind), each
        counted from what the bar counted for it so far."""
        for r in behind:
            credit = self.seen.get(r.name, 0)
            start = int(r.transmitted()[0])
            self.extended[r.name] = (credit, start)
            self.bar.total += r.target - start
        if behind:
            self.bar.set_description(f"{self.program}, {len(behind)} run"
                                     f"{'s' if len(behind) != 1 else ''} going on to the count "
                                     "of the grid's other groups")
        self.refresh(runs)

    def refresh(self, runs):
        self.bar.n = max(self.bar.n, self.count(runs))
        self.bar.refresh()

    def close(self):
        self.bar.close()


# ---------------------------------------------------------------- placement grid

# The axes of --placement-grid and the parameter each one sets.
GRID_AXES = (("ANGLE", "PlacementAngle"), ("TILT", "TiltAngle"), ("DISTANCE", "Distance"))
GRID_DEFAULTS = {"ANGLE": "0", "TILT": "0"}  # DISTANCE has no default
MAX_GRID = 3000  # placements of one grid: 100 runs of the tube per combination


class GridError(SweepError):
    """Grid text that gives no placements."""


def number_text(value):
    """A grid value as it is written into the parameter file: 10 digits, so
    that 0.1 steps stay 0.1, 0.2, 0.3."""
    text = f"{value:.10g}"
    return "0" if text == "-0" else text


def axis_values(item):
    """The values of one `AXIS=...` of --placement-grid as texts: START:STOP:STEP
    (inclusive: STOP is the last value when it lies on the step) or V1,V2,..."""
    axis, equals, text = item.partition("=")
    if not equals or axis not in dict(GRID_AXES):
        raise GridError(f"--placement-grid {item}: not ANGLE=..., TILT=... or DISTANCE=...")
    fields = text.split(":")
    try:
        numbers = [float(f) for f in (fields if len(fields) == 3 else text.split(","))]
    except ValueError:
        numbers = []
    if len(fields) not in (1, 3) or not numbers or not all(map(math.isfinite, numbers)):
        raise GridError(f"--placement-grid {item}: not START:STOP:STEP or a list "
                        "V1,V2,... of numbers")
    if len(fields) == 3:
        start, stop, step = numbers
        if not step > 0 or stop < start:
            raise GridError(f"--placement-grid {item}: START:STOP:STEP needs a STEP above 0 "
                            "and STOP not below START")
        # STOP counts when it lies on the step up to rounding (0:0.3:0.1).
        count = math.floor((stop - start) / step + 1e-9) + 1
        if count > MAX_GRID:
            raise GridError(f"--placement-grid {item}: {count} values; at most {MAX_GRID}")
        numbers = [start + k * step for k in range(count)]
    texts = [number_text(v) for v in numbers]
    if len(set(texts)) != len(texts):
        raise GridError(f"--placement-grid {item}: a value given twice")
    return axis, texts


def placement_grid(items):
    """The placements of --placement-grid AXIS=VALUES ...: the product of the
    axes, angle slowest and distance fastest, as [angle, tilt, distance]
    texts. ANGLE and TILT default to 0; DISTANCE must be given."""
    given = {}
    for item in items:
        axis, texts = axis_values(item)
        if axis in given:
            raise GridError(f"--placement-grid {item}: {axis} given twice")
        given[axis] = texts
    if "DISTANCE" not in given:
        raise GridError("--placement-grid " + " ".join(items) + ": give DISTANCE=... too")
    axes = [given.get(axis, [GRID_DEFAULTS.get(axis)]) for axis, _ in GRID_AXES]
    count = math.prod(len(values) for values in axes)
    if count > MAX_GRID:
        raise GridError(f"--placement-grid {' '.join(items)}: {count} placements; at most "
                        f"{MAX_GRID} (take larger steps)")
    return [list(p) for p in itertools.product(*axes)]


def placement_groups(placements, size=params_tool.MAX_PLACEMENTS):
    """The placements split into as few runs of the tube as the engine's limit
    of placements per file allows, of sizes as even as they can be (runs of
    equal length share the cores best): [(first number from 1, [placements])]."""
    runs = -(-len(placements) // size)
    groups, start = [], 0
    for k in range(runs):
        end = start - (-(len(placements) - start) // (runs - k))
        groups.append((start + 1, placements[start:end]))
        start = end
    return groups


# ---------------------------------------------------------------- summary

def summary_rows(runs, region, centre, results=None):
    """One row per run and placement: the swept values, the tube's
    transmission and the report's columns; `results`, when given, takes
    each run's report (report.read_run) by its name."""
    rows = []
    for run in runs:
        result = report_tool.read_run(run.directory, region, centre)
        if results is not None:
            results[run.name] = result
        # TR is a sum of copy weights where the copies walk: the report's
        # transmission takes its error from TR2 then.
        common = dict(run.combination)
        common.update(run=run.name, transmitted=report_tool.whole_or_weighted(result["tr"]),
                      transmission=result["transmission"], transmission_se=result["transmission_se"])
        placements = result["rows"] or [dict.fromkeys(report_tool.COLUMN_NAMES, math.nan)]
        for placement in placements:
            rows.append(dict(placement, **common))  # the run's own values stand
    return rows


def write_summary_csv(file_name, rows, swept):
    names = list(swept) + ["run", "transmitted", "transmission", "transmission_se"]
    names += [n for n in report_tool.csv_names(rows) if n not in names]
    with open(file_name, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(names)
        for row in rows:
            writer.writerow([row[n] if n in swept or n == "run"
                             else report_tool.cell_text(n, row[n]) for n in names])


# The columns of the ranking printed for a placement grid.
GRID_SHOWN = (("PlacementAngle", "angle"), ("TiltAngle", "tilt"), ("Distance", "distance"),
              ("smooth_uniformity", "smooth uniformity"), ("uniformity", "cells' uniformity"),
              ("mean_flux", "mean flux"), ("region_fraction", "in region"))
GRID_SHOWN_ROWS = 10


def grid_ranking_lines(rows, swept, results=None):
    """For every combination of the swept values, its grid's placements most
    uniform first (by the smooth uniformity, as tubeflow-report ranks the
    placements of one run): the first GRID_SHOWN_ROWS of them, over all the
    runs of the grid, and the verdicts on the pairs ranked next to each
    other (grid_verdict_lines) when `results` holds the runs' reports."""
    combinations = {}
    for row in rows:
        if row["smooth_uniformity"] == row["smooth_uniformity"]:
            combinations.setdefault(tuple(row[n] for n in swept), []).append(row)
    lines = []
    verdicts = []
    for values, group in combinations.items():
        ordered = sorted(group, key=lambda r: r["smooth_uniformity"])
        if results is not None:
            verdicts += grid_verdict_lines(ordered[:GRID_SHOWN_ROWS], results,
                                           ", ".join(f"{n} {v}" for n, v in zip(swept, values)))
        where = ", ".join(f"{n} {v}" for n, v in zip(swept, values))
        lines.append(f"{len(group)} placements{' for ' + where if where else ''}, most "
                     f"uniform first (the first {min(len(group), GRID_SHOWN_ROWS)}; all in "
                     "summary.csv):")
        shown = ordered[:GRID_SHOWN_ROWS]
        table = report_tool.table_lines(shown, GRID_SHOWN)
        lines.append(table[0] + "  run, placement N of its files")
        lines += [f"{line}  {r['run']}, {r['placement']}" for line, r in zip(table[1:], shown)]
    return lines + verdicts


def grid_verdict_lines(ordered, results, where=""):
    """The verdicts (tubeflow.decisions) on the placements ranked next to each
    other, the default tolerance at 95 % confidence. Two placements of one run
    take the error of their difference from its batches; two of different
    runs from their batches too where the runs hold the same molecules (runs
    of one tube with the same seeds, taken to the same count: their batches
    alike), otherwise as if independent, and the lines say which."""
    if len(ordered) < 2:
        return []
    column = "smooth_uniformity"
    tolerance = decisions.tolerance_for(column, None)
    lines = [f"Verdicts on the placements ranked next to each other{' for ' + where if where else ''} "
             f"(smooth uniformity, tolerance {tolerance.value:g}, the default of tubeflow-report; one-sided "
             "tests at 95 % confidence):"]
    independent = set()
    for a, b in zip(ordered, ordered[1:]):
        difference = a[column] - b[column]
        se, shared = shared_difference_error(a, b, results, column)
        if not shared:
            se = math.hypot(a[column + "_se"], b[column + "_se"])
            independent.add((a["run"], b["run"]))
        pair = decisions.Pair(dict(a, placement=placement_name(a)), dict(b, placement=placement_name(b)), column,
                              difference, se, shared)
        result = results.get(a["run"])
        lines.append("  " + decisions.judge(pair, result["tr"], False, tolerance, decisions.DEFAULT_CONFIDENCE).words
                     + ".")
    for run_a, run_b in sorted(independent):
        why = (results[run_a].get("batches_note") or results[run_b].get("batches_note") or
               "their batches do not hold the same molecules")
        lines.append(f"  ({run_a} and {run_b}: errors as if independent: {why}.)" if run_a != run_b else
                     f"  ({run_a}: errors as if independent: {why}.)")
    return lines


def placement_name(row):
    """A placement of a grid by its angle, tilt and distance."""
    return f"{row['PlacementAngle']:g}°/{row['TiltAngle']:g}°/{row['Distance']:g}"


def shared_difference_error(a, b, results, column):
    """The error of a's value minus b's from the batches of their runs, and
    whether it could be taken so."""
    run_a, run_b = results[a["run"]], results[b["run"]]
    held_a, held_b = run_a.get("batches"), run_b.get("batches")
    if held_a is None or held_b is None:
        return math.nan, False
    if a["run"] == b["run"]:
        fit = report_tool.paired_fit(run_a, column)
        return fit.difference(a["placement"] - 1, b["placement"] - 1)[1], True
    same = (held_a.span == held_b.span and np.array_equal(held_a.molnum, held_b.molnum)
            and np.array_equal(held_a.tr, held_b.tr) and held_a.cells == held_b.cells)
    if not same:
        return math.nan, False
    i, j = a["placement"] - 1, b["placement"] - 1
    joint = batches.Batches(held_a.span, held_a.cells,
                            np.stack([held_a.counts[:, i], held_b.counts[:, j]], axis=1), held_a.molnum, held_a.tr)
    squares = [run_a.get("region_squares"), run_b.get("region_squares")]
    joint_squares = None if squares[0] is None or squares[1] is None else np.stack([squares[0][i], squares[1][j]])
    degrees = [run_a["degree"][i], run_b["degree"][j]]
    fit = batches.jackknife(joint, batches.statistic(column, run_a["params"], degrees, joint_squares))
    return fit.difference(0, 1)[1], True


def target_error_lines(runs):
    """A line for each run that TargetTransmitted ended before its target
    error, from the last such line of its tubeflow.log."""
    lines = []
    for run in runs:
        try:
            with open(run.file(LOG), encoding="utf-8", errors="replace") as f:
                ends = [line.strip() for line in f if "ended the run after" in line or "target error" in line]
        except OSError:
            continue
        if ends and "before the target error" in ends[-1]:
            lines.append(f"{run.name}: {ends[-1]}")
    if lines:
        lines.insert(0, "TargetTransmitted ended these runs before their target error (their errors are "
                        "larger than asked; raise TargetTransmitted, or continue them with --total):")
    return lines


def grid_axes(placements):
    """The placement parameters that a grid varies, in the order of the axes."""
    return [name for k, (_, name) in enumerate(GRID_AXES)
            if len({p[k] for p in placements or ()}) > 1]


MAX_LEGEND = 12  # lines a legend names; more would hide the figure


def draw_lines(ax, rows, x, keys, y, alone=None):
    """y (with its standard error as error bars) against x, one line per
    combination of the values of `keys`; a line without keys is labelled
    `alone` (default: what y is)."""
    lines = {}
    for row in rows:
        lines.setdefault(tuple(row[k] for k in keys), []).append(row)
    for values, line in lines.items():
        line.sort(key=lambda r: float(r[x]))
        label = ", ".join(f"{k} {v:g}{SHORT_UNITS.get(PARAMETER_UNITS.get(k), '')}"
                          if isinstance(v, float) else
                          f"{k} {v}{SHORT_UNITS.get(PARAMETER_UNITS.get(k), '')}"
                          for k, v in zip(keys, values))
        ax.errorbar([float(r[x]) for r in line], [r[y] for r in line],
                    yerr=[r[y + "_se"] for r in line], marker="o", capsize=3,
                    label=label or alone or y.replace("_", " "))


# The unit of each parameter a sweep may put on an axis (the rest are
# numbers without one: counts, probabilities, switches).
PARAMETER_UNITS = {"TubeLength": "tube radii", "ExitAngle": "degrees", "MeanFreePath": "tube radii",
                   "MapSize": "tube radii", "PlacementAngle": "degrees", "TiltAngle": "degrees",
                   "Distance": "tube radii", "HolePosition": "tube radii", "HoleRadius": "tube radii",
                   "HoleAngle": "degrees", "AngularWindowSize": "tube radii"}
SHORT_UNITS = {"degrees": "°", "tube radii": " radii"}  # in a legend's values
TABLE_ROWS = 12  # combinations the --set figure's table lists


def axis_words(name):
    unit = PARAMETER_UNITS.get(name)
    return f"{name} ({unit})" if unit else name


def comparison_table(ax, rows, swept):
    """One row per combination of the swept values: the tube's transmission
    and its most uniform placement, with the uniformity and mean flux
    there (the first TABLE_ROWS combinations)."""
    combinations = {}
    for row in rows:
        combinations.setdefault(tuple(row[n] for n in swept), []).append(row)
    body = []
    for values, group in list(combinations.items())[:TABLE_ROWS]:
        first = group[0]
        known = [r for r in group if r["uniformity"] == r["uniformity"]]
        best = min(known, key=lambda r: r["uniformity"]) if known else None
        cells = [str(v) for v in values]
        cells.append(f"{first['transmission']:.4g} ± {first['transmission_se']:.2g}")
        if best is None:
            cells += ["", "", ""]
        else:
            cells.append(f"{best['PlacementAngle']:.4g}° / {best['TiltAngle']:.4g}° / "
                         f"{best['Distance']:.4g}")
            cells.append(f"{best['uniformity']:.3g} ± {best['uniformity_se']:.2g}")
            cells.append(f"{best['mean_flux']:.4g} ± {best['mean_flux_se']:.2g}")
        body.append(cells)
    header = [axis_words(n) for n in swept] + [
        "transmission coefficient", "most uniform: angle / tilt / distance",
        "its uniformity", "its mean flux coefficient"]
    ax.axis("off")
    table = ax.table(cellText=body, colLabels=header, loc="upper center", cellLoc="center")
    table.auto_set_font_size(False)
    table.set_fontsize(8.5)
    table.scale(1, 1.3)
    more = len(combinations) - len(body)
    ax.set_title("The combinations compared" + (f" (the first {len(body)}; all {len(combinations)} "
                                                "in summary.csv)" if more > 0 else ""),
                 fontsize="medium")


def sweep_words(swept, args, rows):
    """What the sweep ran, with its counts: "sweep of TubeLength (3 values)
    x a grid of 4 placements: 12 placements in 3 runs"."""
    words = [f"{name} ({len(texts)} value{'s' if len(texts) != 1 else ''})" for name, texts in swept]
    if args.placement_grid:
        words.append(f"a grid of {len(args.placement_grid)} placements")
    runs = len({r["run"] for r in rows})
    placements = sum(1 for r in rows if r["placement"] == r["placement"])
    return (f"sweep of {' × '.join(words)}: {placements} placement"
            f"{'s' if placements != 1 else ''} in {runs} run{'s' if runs != 1 else ''}")


def summary_figure(rows, swept, varied, title):
    """The transmission coefficient against the first swept value (or, for a
    placement grid alone, the uniformity against the first axis the grid
    varies) and every placement's mean flux coefficient against the first
    grid axis (without a grid: the first swept value), one line per
    combination of the other values (and per placement number without a
    grid), each axis with its unit and each panel with a legend; with swept
    values, a table of the combinations below (comparison_table)."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    known = [r for r in rows if r["placement"] == r["placement"]]  # runs without placements: nan
    combinations = len({tuple(r[n] for n in swept) for r in rows})
    table_height = (0.9 + 0.3 * min(combinations, TABLE_ROWS)) if swept else 0
    fig = Figure(figsize=(12, 5.2 + table_height), layout="constrained")
    if swept:
        top, bottom = fig.subfigures(2, 1, height_ratios=[5.2, table_height])
        comparison_table(bottom.subplots(), rows, swept)
    else:
        top = fig
    ax_left, ax_flux = top.subplots(1, 2)
    if swept:
        one_per_run = list({r["run"]: r for r in rows}.values())
        draw_lines(ax_left, one_per_run, swept[0], swept[1:], "transmission",
                   "TR / MolNum, one per run")
        left = "transmission coefficient"
        ax_left.set_title("transmission coefficient (molecules transmitted / computed)",
                          fontsize="medium")
    else:
        draw_lines(ax_left, known, varied[0], varied[1:], "uniformity")
        left = "uniformity"
        ax_left.set_title("uniformity over the region (0: uniform), per placement",
                          fontsize="medium")
    variables = list(varied) + list(swept)
    others = variables[1:] + ([] if varied else ["placement"])
    draw_lines(ax_flux, known, variables[0], others, "mean_flux")
    ax_flux.set_title("mean flux coefficient over the region, per placement", fontsize="medium")
    for ax, x, words in ((ax_left, (swept or varied)[0], left + " (no unit)"),
                         (ax_flux, variables[0], "mean flux coefficient (no unit)")):
        ax.set_xlabel(axis_words(x))
        ax.set_ylabel(words)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        handles = len(ax.get_legend_handles_labels()[0])
        if 0 < handles <= MAX_LEGEND:
            ax.legend(fontsize="small")
        elif handles:
            ax.text(0.02, 0.02, f"{handles} lines: their values in summary.csv", fontsize="small",
                    transform=ax.transAxes)
    fig.suptitle(f"{title}\nerror bars: ± one standard error")
    return fig


# ---------------------------------------------------------------- options

def find_tubeflow(given):
    found = cli.tubeflow_program(given)
    if not found:
        raise SweepError("no tubeflow program: build it (cmake --build build) or give "
                         "--tubeflow PATH")
    return found


def swept_values(settings, grid_given=False):
    """[(name, [texts])] in the order given."""
    swept = []
    for setting in settings:
        name, equals, values = setting.partition("=")
        texts = [v.strip() for v in values.split(",")]
        if not equals or not name.strip() or not all(texts):
            raise SweepError(f"--set {setting}: not NAME=VALUE,VALUE,...")
        if any(name.strip() == n for n, _ in swept):
            raise SweepError(f"--set {name.strip()}: given twice")
        swept.append((name.strip(), texts))
    if not swept and not grid_given:
        raise SweepError("nothing to sweep: give --set NAME=VALUE,VALUE,... or --placement-grid")
    return swept


def make_runs(args):
    """The swept values, the parameters of the file swept from and the runs:
    one per combination of the swept values and group of the grid's
    placements."""
    swept = swept_values(args.set, args.placement_grid is not None)
    base = params_tool.read_parameters(args.source)
    groups = [(None, None)]
    if args.placement_grid is not None:
        groups = placement_groups(args.placement_grid)
        if args.reference and len(groups) > 1:
            raise SweepError(f"--placement-grid: {len(args.placement_grid)} placements need "
                             f"{len(groups)} runs, and the reference mode's molecules depend on "
                             "the placements (the desorption trials draw from the stream of "
                             "the wall); run the parallel mode so that every run sees the "
                             "same molecules")
    runs = []
    for values in itertools.product(*(texts for _, texts in swept)):
        combination = list(zip((name for name, _ in swept), values))
        for first, placements in groups:
            parameters = params_tool.read_parameters(args.source)
            if placements is not None:
                parameters.placements = [list(p) for p in placements]
            for name, text in combination:
                parameters.set(name, text)
            parameters.check_ranges()
            # A comment that tubeflow-params built for the file swept from
            # tells that file's tube and placements: each run's own instead.
            if parameters.comment == titles.built_comment(base.typed()):
                parameters.comment = titles.built_comment(parameters.typed())
            runs.append(Run(args.out, combination, parameters, first))
    return swept, base, runs


def arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                                     epilog=__doc__.split("\n\n")[3],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=V1,V2,...",
                        help="a parameter and its values; repeat it for more parameters")
    parser.add_argument("--placement-grid", nargs="+", metavar="AXIS=VALUES",
                        help="sweep the placements: ANGLE= (PlacementAngle), TILT= (TiltAngle) "
                             "and DISTANCE= (Distance), each START:STOP:STEP or V1,V2,...; "
                             "the grid is their product, in place of the file's placements "
                             "(ANGLE and TILT default to 0)")
    parser.add_argument("--from", dest="source", metavar="FILE",
                        default=PARAMETERS, help=f"the parameter file (default: {PARAMETERS})")
    parser.add_argument("--out", default="sweep", help="the sweep's directory (default: sweep)")
    parser.add_argument("--cores", choices=("share", "queue"),
                        help="share: runs at once, their cores handed on as runs end; queue: "
                             f"one run after another on every core (default: {DEFAULT_CORES}, "
                             "the faster, doc/study.md)")
    parser.add_argument("--jobs", type=int,
                        help="a fixed number of runs at once, in place of --cores")
    parser.add_argument("--threads", type=parse_threads, metavar="N|all",
                        help="a fixed number of threads of each run, in place of --cores")
    parser.add_argument("--reference", action="store_true",
                        help="run the reference mode (one thread a run) instead of the "
                             "parallel mode; a continued run goes on in the parallel mode "
                             "on one thread")
    parser.add_argument("--target-error", metavar="E",
                        help="each run stops at this target error (tubeflow --target-error E); "
                             "with --centre or --region on the report's criterion over that "
                             "region; TargetTransmitted stays the bound")
    parser.add_argument("--copies", metavar="K|auto",
                        help="rotated copies of each transmitted molecule (tubeflow --copies, "
                             "the parallel mode)")
    parser.add_argument("--tubeflow", help="the tubeflow program (default: build/tubeflow "
                                           "of this repository, or tubeflow on the PATH)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--region", type=report_tool.parse_region, metavar="X0,X1,Y0,Y1",
                       help="the region of tubeflow-report (default: the whole map)")
    where.add_argument("--centre", type=report_tool.parse_side, metavar="SIDE",
                       help="a centred square region of this side")
    launchers.add_options(parser)
    cli.add_version(parser)
    args = parser.parse_args(cli.joined_values(argv, ("--set", "--region")))
    launchers.check_options(parser, args)
    if args.launcher != "local" and args.cores:
        parser.error("--cores shares this machine's cores among local runs; under mpirun "
                     "--jobs and --threads set the runs at once and each rank's threads, "
                     "under slurm --threads those of each task")
    if args.launcher == "slurm" and args.jobs:
        parser.error("--jobs: under slurm every run is a task of the job array")
    if args.placement_grid is not None:
        try:
            args.placement_grid = placement_grid(args.placement_grid)
        except GridError as e:
            print(f"{PROGRAM}: {e}", file=sys.stderr)
            sys.exit(2)
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.cores and (args.jobs or args.threads or args.reference):
        parser.error("--cores shares the cores among the runs of the parallel mode; "
                     "--jobs, --threads and --reference fix them instead: give one or the other")
    args.cores = args.cores or DEFAULT_CORES
    if args.reference and args.copies is not None:
        parser.error("--copies is an option of the parallel mode, not of --reference")
    if args.reference and args.threads is not None:
        parser.error("--threads is an option of the parallel mode, not of --reference")
    return args


# A target error that no run reaches (a relative error of 10^-7).
UNREACHED_ERROR = "0.00001%"


def engine_options(args, target_error=True):
    """The options of every run's tubeflow beside its mode: the target error,
    over the report's region when one is given, and the copies. A run that
    goes on to a count instead (target_error False: runs_behind) keeps the
    region with an error it does not reach, so that with copies the set
    keeps the second moment R2 of the region, which the engine keeps only
    while every run counts over it: the report's errors over the region then
    stay exact for every group of a grid alike. Without --target-error the
    region goes to every run of the parallel mode all the same: for its
    batches of the region's counts and for the K of --copies auto."""
    options = []
    region = []
    if args.centre is not None:
        region = ["--centre", f"{args.centre:g}"]
    elif args.region is not None:
        region = ["--region", ",".join(f"{v:g}" for v in args.region)]
    if args.target_error and (target_error or region):
        options += ["--target-error", args.target_error if target_error else UNREACHED_ERROR]
        options += region
    elif region and not getattr(args, "reference", False):
        # The parallel mode keeps the region's counts per batch of molecules,
        # from which the placements' paired errors come, and --copies auto
        # takes K by the region.
        options += region
    if args.copies:
        options += ["--copies", args.copies]
    return options


def parse_threads(text):
    if text == "all" or (text.isdigit() and int(text) >= 1):
        return text
    raise argparse.ArgumentTypeError(f"not a number of threads from 1 or \"all\": {text!r}")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def runs_behind(runs):
    """The runs of a placement grid's groups that a target error stopped at
    fewer transmitted molecules than another group of the same combination,
    each with that larger count as its target: so that every placement of the
    combination receives the same molecules."""
    combinations = {}
    for run in runs:
        combinations.setdefault(tuple(run.combination), []).append(run)
    behind = []
    for group in combinations.values():
        most = max(int(r.transmitted()[0]) for r in group)
        for run in group:
            if int(run.transmitted()[0]) < most:
                run.target = most
                behind.append(run)
    return behind


def run_same_molecules(runs, plan_for, launcher, progress, args):
    """Runs what remains of every run (plan_for(count): the Plan of `count`
    runs) with the engine options of args (engine_options); with a target
    error, then the runs of a placement grid's groups that stopped earlier,
    up to the latest count of their combination (runs_behind), so that every
    placement of a combination receives the same molecules. Returns the runs
    that failed."""
    runner = slurm.run_all if launcher.kind == "slurm" else run_all
    failed = runner(runs, plan_for(len(runs)), launcher, progress, engine_options(args))
    if args.target_error and not failed and not Stop.signal_number:
        behind = runs_behind(runs)
        progress.extend(runs, behind)
        failed = runner(behind, plan_for(len(behind)), launcher, progress,
                        engine_options(args, target_error=False))
    return failed


def plan(run_count, args):
    """How the cores of this process are shared among `run_count` runs:
    --reference runs one thread a run, as many at once as there are cores;
    --jobs or --threads fix the runs at once and the threads of each (the
    cores shared out once); otherwise --cores. Restarts on more threads are
    left out with --target-error, whose check points count from the start of
    a segment, so a restarted run would stop at another molecule. Under
    mpirun each run's R ranks share the cores: --jobs runs at once (default
    1), each rank on --threads threads (default: the cores shared out)."""
    n = cores()
    if args.launcher == "slurm":  # every run a task of its own, on --threads threads
        return Plan(n, run_count, args.threads or "1")
    if args.launcher == "mpirun":
        jobs = args.jobs or 1
        return Plan(n, jobs, args.threads or str(max(1, n // (jobs * args.ranks))))
    if args.reference:
        return Plan(n, args.jobs or min(run_count, n), None)
    if args.jobs or args.threads:
        jobs = args.jobs or max(1, min(run_count, n))
        return Plan(n, jobs, args.threads or str(max(1, n // jobs)))
    if args.cores == "queue":
        return Plan(n, 1, str(n))
    return Plan(n, None, None, dynamic=True, restarts=not args.target_error)


class SweepLock:
    """An exclusive lock (flock) on DIR/tubeflow.lock for the whole sweep, as
    tubeflow takes one on the directory of each run: a second sweep of the
    same DIR is refused at once, naming the process of the first. The file
    holds that process id and is removed at the end, still locked; a lock
    file left by a killed sweep holds no lock and is taken over."""

    def __init__(self, directory):
        self.name = os.path.join(directory, LOCK)
        self.fd = None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.name) or ".", exist_ok=True)
        while True:
            fd = os.open(self.name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
                os.close(fd)
                process = f" (process {holder})" if holder.isdigit() else ""
                raise SweepError(f"another sweep{process} is running in {os.path.dirname(self.name)} (it holds "
                                 f"{self.name}); wait for it to end or give another --out") from None
            # The name must still lead to the file locked, not to one the
            # sweep before removed meanwhile.
            if os.path.exists(self.name) and os.stat(self.name).st_ino == os.fstat(fd).st_ino:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        self.fd = fd
        return self

    def __exit__(self, *exc):
        os.unlink(self.name)
        os.close(self.fd)
        return False


def main(argv):
    args = arguments(argv[1:])
    try:
        with SweepLock(args.out):
            return sweep(args)
    except (SweepError, OSError) as e:
        return cli.failure(PROGRAM, e)


def sweep(args):
    """The sweep main runs under its lock; returns the exit status."""
    try:
        swept, base, runs = make_runs(args)
        launcher = launchers.from_options(args, find_tubeflow(args.tubeflow))
        for run in runs:
            run.check_existing()
        progress = Progress(runs)
        try:
            failed = run_same_molecules(runs, lambda count: plan(count, args), launcher,
                                        progress, args)
        finally:
            progress.close()
        if Stop.signal_number:
            stopped = sum(1 for r in runs if r.status in launcher.stopped)
            print(f"{PROGRAM}: interrupted; {stopped} running run(s) stopped and kept their "
                  "results. The same command continues the sweep.", file=sys.stderr)
            return 128 + Stop.signal_number
        if failed:
            for run in failed:
                print(f"{PROGRAM}: {run.directory}: {run.failure_words()}", file=sys.stderr)
            return 1
        results = {}
        rows = summary_rows(runs, args.region, args.centre, results)
        names = [name for name, _ in swept]
        varied = grid_axes(args.placement_grid)
        csv_name = os.path.join(args.out, "summary.csv")
        write_summary_csv(csv_name, rows, names)
        png_name = os.path.join(args.out, "summary.png")
        # The tube of the file swept from, in words built from its values.
        title = f"{titles.tube_words(base.typed(), names)} — " + sweep_words(swept, args, rows)
        if names or varied:
            summary_figure(rows, names, varied, title).savefig(png_name, dpi=110)
        print(csv_name)
        if names or varied:
            print(png_name)
        if args.placement_grid:
            print("\n".join(grid_ranking_lines(rows, names, results)))
        for line in target_error_lines(runs):
            print(line)
    except (SweepError, launchers.LaunchError, ResultError, params_tool.ParameterError,
            report_tool.ReportError, OSError) as e:
        return cli.failure(PROGRAM, e)
    return 0

