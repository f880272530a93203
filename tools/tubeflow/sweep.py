"""Sweeps, and the command tubeflow-sweep: run tubeflow for every combination
of parameter values.

  tubeflow-sweep --set TubeLength=4,6,8,10 [--set ExitAngle=0,30 ...]
                 [--from FILE] [--out DIR] [--jobs N] [--threads N|all | --reference]
                 [--centre SIDE | --region ...]

Every combination gets its own directory under DIR, named after its values
(TubeLength=4_ExitAngle=30), holding its parameter file
(SimulationParameters/parameters.txt), the result files and tubeflow.log.
Each run is tubeflow's parallel mode (--reference: the reference mode); as
many go at once as there are runs, up to one per core, and the cores are
shared out among them as threads. A run that already exists
is continued up to TargetTransmitted instead of started over (in the
parallel mode, which goes on from the next molecule, or from molecule 0 of
its own streams after a reference-mode run), so an
interrupted sweep (Ctrl-C stops the running runs cleanly; they keep their
results) goes on where it stopped when the same command is given again.
At the end DIR/summary.csv holds one row per run and placement (the swept
values, the transmission coefficient and the columns of tubeflow-report) and
DIR/summary.png shows the transmission coefficient and each placement's mean
flux coefficient against the first swept parameter, with error bars.
"""

import argparse
import copy
import csv
import fcntl
import itertools
import math
import os
import shutil
import signal
import subprocess
import sys
import time

from . import cli, titles
from . import parameter_file as params_tool
from . import report as report_tool
from .results import (EXPORT_MARKER, TUBE_STATISTICS, ResultError, read_export, read_lines,
                      value_after)

PROGRAM = "tubeflow-sweep"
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
    """One combination of the swept values and its directory."""

    def __init__(self, sweep_dir, combination, parameters):
        self.combination = combination  # [(name, text), ...]
        self.name = "_".join(f"{n}={value_text(v)}" for n, v in combination)
        self.directory = os.path.join(sweep_dir, self.name)
        self.parameters = parameters
        self.target = int(float(parameters.value("TargetTransmitted")))
        self.process = None
        self.status = None

    def file(self, name):
        return os.path.join(self.directory, name)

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

    def start(self, tubeflow, threads, engine_options=()):
        """Writes the parameter file of the next segment and starts tubeflow:
        in the parallel mode on `threads` threads (a number or "all"), in the
        reference mode when `threads` is None.

        A continued segment always runs in the parallel mode: it goes on from
        the next molecule of Molecules.txt, or, after a reference-mode
        segment, from molecule 0 of the parallel mode's own streams, so it
        repeats no molecule with the same seeds. (The reference mode would
        start its sequential streams from the seeds again and repeat the
        earlier molecules.)"""
        done, can_continue = self.transmitted()
        segments = self.segments() if can_continue and done > 0 else 0
        segment = copy.deepcopy(self.parameters)
        self.segment_start = done if segments else 0.0
        self.segment_target = self.target - int(done) if segments else self.target
        if segments:
            segment.set("TargetTransmitted", str(self.target - int(done)))
            if threads is None:
                threads = "1"  # one core a run, as the reference mode
        segment.path = "./"
        os.makedirs(os.path.dirname(self.file(PARAMETERS)), exist_ok=True)
        with open(self.file(PARAMETERS), "w", encoding="utf-8", newline="\n") as f:
            f.write(segment.text())
        with open(self.file("sweep-segments.txt"), "a", encoding="utf-8") as f:
            mode = "reference mode" if threads is None else f"--threads {threads}"
            f.write(f"segment {segments + 1}: {mode}, TargetTransmitted "
                    f"{segment.value('TargetTransmitted')}, seeds "
                    + " ".join(segment.value(n) for n in SEED_NAMES) + "\n")
        log = open(self.file(LOG), "a", encoding="utf-8")
        # Its own process group: a Ctrl-C at the terminal reaches the sweep
        # alone, which passes it on and waits for the run to write its files.
        command = [tubeflow] if threads is None else [tubeflow, "--threads", str(threads)]
        command += list(engine_options)
        self.process = subprocess.Popen(command, cwd=self.directory, stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        process_group=0)
        log.close()

    def transmitted_so_far(self):
        """Molecules transmitted so far, while the run goes as its progress
        file tells (every 5 % of its segment)."""
        if self.process is None or self.process.poll() is not None:
            return self.transmitted()[0]
        percent = 0
        try:
            with open(self.file("Progress.txt"), encoding="utf-8") as f:
                for line in f:
                    head = line.split(" % (", 1)[0]
                    if head.isdigit():
                        percent = int(head)
        except OSError:
            pass
        return self.segment_start + percent / 100 * self.segment_target

    def segments(self):
        """How many segments the sweep has run in this directory."""
        try:
            with open(self.file("sweep-segments.txt"), encoding="utf-8") as f:
                return max(1, sum(1 for line in f if line.startswith("segment")))
        except OSError:
            return 1


# ---------------------------------------------------------------- running

class Stop:
    """The signal that asked the sweep to stop, 0 while none has."""
    signal_number = 0


def run_all(runs, jobs, tubeflow, threads, progress, engine_options=()):
    """Runs what remains of every run, `jobs` at a time. Returns the runs
    that failed."""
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
            while pending and len(running) < jobs and not Stop.signal_number:
                run = pending.pop(0)
                run.start(tubeflow, threads, engine_options)
                running.append(run)
            time.sleep(0.05)
            for run in [r for r in running if r.process.poll() is not None]:
                running.remove(run)
                run.status = run.process.returncode
                progress.refresh(runs)
                if run.status == 0:
                    pass
                elif not (Stop.signal_number and run.status in (130, 143)):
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
    the total; a run that a target error ends early counts as complete."""

    def __init__(self, runs):
        from tqdm import tqdm
        total = sum(r.target for r in runs)
        self.bar = tqdm(total=total, initial=self.count(runs), unit=" molecules",
                        unit_scale=True, desc=PROGRAM, file=sys.stderr, dynamic_ncols=True)

    @staticmethod
    def count(runs):
        return int(sum(r.target if r.status == 0 else min(r.transmitted_so_far(), r.target)
                       for r in runs))

    def refresh(self, runs):
        self.bar.n = self.count(runs)
        self.bar.refresh()

    def close(self):
        self.bar.close()


# ---------------------------------------------------------------- summary

def summary_rows(runs, region, centre):
    """One row per run and placement: the swept values, the tube's
    transmission and the report's columns."""
    rows = []
    for run in runs:
        result = report_tool.read_run(run.directory, region, centre)
        counters = result["counters"]
        transmission, error = report_tool.proportion(counters["TR"][0], counters["MolNum"][0])
        common = dict(run.combination)
        common.update(run=run.name, transmitted=int(counters["TR"][0]),
                      transmission=transmission, transmission_se=error)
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


def summary_figure(rows, swept, title):
    """The transmission coefficient and every placement's mean flux
    coefficient against the first swept parameter, one line per combination
    of the other swept values."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    first, others = swept[0], swept[1:]
    fig = Figure(figsize=(12, 5.2), layout="constrained")
    ax_t, ax_f = fig.subplots(1, 2)

    def key(row):
        return tuple(row[n] for n in others)

    groups = {}
    for row in rows:
        groups.setdefault(key(row), []).append(row)
    for group_key, group in groups.items():
        label = ", ".join(f"{n} {v}" for n, v in zip(others, group_key))
        by_run = {}
        for row in group:
            by_run.setdefault(row["run"], row)
        xs = sorted(by_run.values(), key=lambda r: float(r[first]))
        ax_t.errorbar([float(r[first]) for r in xs], [r["transmission"] for r in xs],
                      yerr=[r["transmission_se"] for r in xs], marker="o", capsize=3,
                      label=label or None)
        placements = sorted({r["placement"] for r in group if r["placement"] == r["placement"]})
        for n in placements:
            line = sorted((r for r in group if r["placement"] == n), key=lambda r: float(r[first]))
            ax_f.errorbar([float(r[first]) for r in line], [r["mean_flux"] for r in line],
                          yerr=[r["mean_flux_se"] for r in line], marker="o", capsize=3,
                          label=f"placement {n}" + (f", {label}" if label else ""))
    ax_t.set_title("transmission coefficient (molecules transmitted / computed)",
                   fontsize="medium")
    ax_f.set_title("mean flux coefficient over the region, per placement", fontsize="medium")
    for ax, words in ((ax_t, "transmission coefficient"), (ax_f, "mean flux coefficient")):
        ax.set_xlabel(first)
        ax.set_ylabel(words)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small")
    fig.suptitle(f"{title}\nerror bars: ± one standard error")
    return fig


# ---------------------------------------------------------------- options

def find_tubeflow(given):
    if given:
        return given
    for candidate in (os.environ.get("TUBEFLOW_EXECUTABLE", ""),
                      os.path.join(cli.SOURCE_TREE, "build", "tubeflow")):
        if candidate and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    found = shutil.which("tubeflow")
    if not found:
        raise SweepError("no tubeflow program: build it (cmake --build build) or give "
                         "--tubeflow PATH")
    return found


def swept_values(settings):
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
    if not swept:
        raise SweepError("nothing to sweep: give --set NAME=VALUE,VALUE,...")
    return swept


def make_runs(args):
    swept = swept_values(args.set)
    base = params_tool.read_parameters(args.source)
    runs = []
    for values in itertools.product(*(texts for _, texts in swept)):
        combination = list(zip((name for name, _ in swept), values))
        parameters = params_tool.read_parameters(args.source)
        for name, text in combination:
            parameters.set(name, text)
        runs.append(Run(args.out, combination, parameters))
    return swept, base, runs


def arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=V1,V2,...",
                        help="a parameter and its values; repeat it for more parameters")
    parser.add_argument("--from", dest="source", metavar="FILE",
                        default=PARAMETERS, help=f"the parameter file (default: {PARAMETERS})")
    parser.add_argument("--out", default="sweep", help="the sweep's directory (default: sweep)")
    parser.add_argument("--jobs", type=int,
                        help="runs at once (default: as many as there are runs, at most one "
                             "per core)")
    parser.add_argument("--threads", type=parse_threads, metavar="N|all",
                        help="threads of each run's parallel mode (default: the cores shared "
                             "out over the runs at once)")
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
    cli.add_version(parser)
    args = parser.parse_args(cli.joined_values(argv, ("--set", "--region")))
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.reference and args.copies is not None:
        parser.error("--copies is an option of the parallel mode, not of --reference")
    if args.reference and args.threads is not None:
        parser.error("--threads is an option of the parallel mode, not of --reference")
    return args


def engine_options(args):
    """The options of every run's tubeflow beside its mode: the target error,
    over the report's region when one is given, and the copies."""
    options = []
    if args.target_error:
        options += ["--target-error", args.target_error]
        if args.centre is not None:
            options += ["--centre", f"{args.centre:g}"]
        elif args.region is not None:
            options += ["--region", ",".join(f"{v:g}" for v in args.region)]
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


def layout(run_count, jobs, threads, reference):
    """Runs at once and the threads of each. Measured on 16 cores with a sweep
    of four tube lengths (2e6 transmitted molecules each): four runs at once
    on four threads each took 2.5 to 4.3 s, one run after another on every
    core 5.6 to 7.4 s, four reference-mode runs at once 11.9 s. So by default
    every run that can goes at once, and the cores are shared out among them."""
    n = cores()
    if reference:
        return jobs or min(run_count, n), None
    jobs = jobs or max(1, min(run_count, n))
    return jobs, threads or str(max(1, n // jobs))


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
        tubeflow = find_tubeflow(args.tubeflow)
        for run in runs:
            run.check_existing()
        jobs, threads = layout(len(runs), args.jobs, args.threads, args.reference)
        progress = Progress(runs)
        try:
            failed = run_all(runs, min(jobs, len(runs)), tubeflow, threads, progress,
                             engine_options(args))
        finally:
            progress.close()
        if Stop.signal_number:
            stopped = sum(1 for r in runs if r.status in (130, 143))
            print(f"{PROGRAM}: interrupted; {stopped} running run(s) stopped and kept their "
                  "results. The same command continues the sweep.", file=sys.stderr)
            return 128 + Stop.signal_number
        if failed:
            for run in failed:
                print(f"{PROGRAM}: {run.directory}: tubeflow exited with status {run.status} "
                      f"(see {run.file(LOG)})", file=sys.stderr)
            return 1
        rows = summary_rows(runs, args.region, args.centre)
        names = [name for name, _ in swept]
        csv_name = os.path.join(args.out, "summary.csv")
        write_summary_csv(csv_name, rows, names)
        png_name = os.path.join(args.out, "summary.png")
        # The tube of the file swept from, in words built from its values.
        title = f"{titles.tube_words(base.typed(), names)} — sweep of " + ", ".join(names)
        summary_figure(rows, names, title).savefig(png_name, dpi=110)
        print(csv_name)
        print(png_name)
    except (SweepError, ResultError, params_tool.ParameterError, report_tool.ReportError, OSError) as e:
        return cli.failure(PROGRAM, e)
    return 0

