"""A study's runs as the tasks of a Slurm job array (--launcher slurm).

Every run that remains is one task of one `sbatch --array` job: the task
goes into the run's directory and runs tubeflow there, to --total
TargetTransmitted, as the local study would. The study follows its tasks with
squeue, counts the transmitted molecules of each from its Progress.txt, and
reads the results from the runs' files as the local study does. The files
themselves tell whether a run is done: a task that ended (failed, preempted,
past its time limit, cancelled) with its run short of its target is
submitted again, and goes on from the run's last checkpoint with --total.

DIR/slurm-jobs.txt keeps the task of every run submitted (its job id and
array index), so that the same command, after the submitting machine was
interrupted, follows the tasks still pending or running instead of submitting
them twice. A Ctrl-C (or SIGTERM) of the study cancels (scancel) its tasks,
which then write every molecule they completed, as a run stopped locally.

No text of the user's goes through a shell: sbatch gets its options as
separate arguments, and the task's script reads the run's command from a file
of one argument a line (slurm-command.txt in the run's directory)."""

import os
import signal
import subprocess
import time

from .launchers import LaunchError, Stop

STATE = "slurm-jobs.txt"
SCRIPT = "slurm-task.sh"
COMMAND = "slurm-command.txt"
LOGS = "slurm-logs"
LOG = "tubeflow.log"  # where the task's script writes the run's output
RESUBMISSIONS = 3  # per run and command, for tasks that end short of their target
POLL = 1.0  # seconds between two looks at the queue

TASK_SCRIPT = """#!/bin/sh
# One task of a study's job array: the run whose directory is line
# SLURM_ARRAY_TASK_ID + 1 of the file $1, started with the command in that
# directory's slurm-command.txt, one argument a line.
dir=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$1")
[ -n "$dir" ] && cd "$dir" || exit 1
set --
while IFS= read -r argument; do
  set -- "$@" "$argument"
done < slurm-command.txt
exec "$@" >> tubeflow.log 2>&1
"""


class SlurmError(LaunchError):
    """A Slurm command that failed: one line for the user."""


class Task:
    """An array task in place of a local process (Run.process): poll() is
    None while the queue holds it."""

    def __init__(self, task_id):
        self.task_id = task_id
        self.returncode = None

    def poll(self):
        return self.returncode


def slurm_command(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        raise SlurmError(f"no {argv[0]} on the PATH: --launcher slurm runs on a machine that "
                         "submits to Slurm") from None
    if done.returncode != 0:
        message = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise SlurmError(f"{argv[0]} exited with status {done.returncode}: {message}")
    return done.stdout


def read_state(directory):
    """{run name: task id (JOBID_INDEX)} of the latest task of each run."""
    tasks = {}
    try:
        with open(os.path.join(directory, STATE), encoding="utf-8") as f:
            for line in f:
                words = line.rstrip("\n").split(" ", 1)
                if len(words) == 2:
                    tasks[words[1]] = words[0]
    except FileNotFoundError:
        pass
    return tasks


def queued(task_ids):
    """The task ids among `task_ids` that the queue holds (pending, running,
    being requeued); one call of squeue. It lists the user's jobs, not those
    of `task_ids` by --jobs, which is refused once a job has left the queue
    (an earlier command's job, given again after Slurm's MinJobAge)."""
    if not task_ids:
        return set()
    text = slurm_command(["squeue", "--me", "--noheader", "--array", "--format=%i %T"])
    held = set()
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[1] not in ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT",
                                                "PREEMPTED", "NODE_FAIL", "OUT_OF_MEMORY",
                                                "BOOT_FAIL", "DEADLINE"):
            held.add(words[0])
    return held & set(task_ids)


def task_command(run, launcher, threads, engine_options):
    """The argv of the task of `run`, written one argument a line into its
    directory: tubeflow, over srun when the run has several ranks or nodes."""
    command = run.prepare(launcher, threads, engine_options)
    if launcher.ranks > 1 or launcher.nodes:
        srun = ["srun", f"--ntasks={launcher.ranks}", "--kill-on-bad-exit=1"]
        if launcher.ranks > 1:
            srun.append("--mpi=pmix")
        command = srun + command
    if any("\n" in a for a in command):
        raise SlurmError(f"{run.directory}: an argument of its command holds a line break")
    with open(run.file(COMMAND), "w", encoding="utf-8") as f:
        f.write("".join(a + "\n" for a in command))
    return command


def submit(runs, launcher, threads, engine_options, directory, number):
    """One sbatch --array of `runs`; returns their task ids in order."""
    os.makedirs(os.path.join(directory, LOGS), exist_ok=True)
    script = os.path.join(directory, SCRIPT)
    with open(script, "w", encoding="utf-8") as f:
        f.write(TASK_SCRIPT)
    os.chmod(script, 0o755)
    listing = os.path.abspath(os.path.join(directory, LOGS, f"array-{number}.runs"))
    for run in runs:
        task_command(run, launcher, threads, engine_options)
    with open(listing, "w", encoding="utf-8") as f:
        f.write("".join(os.path.abspath(r.directory) + "\n" for r in runs))
    options = [f"--array=0-{len(runs) - 1}", f"--ntasks={launcher.ranks}",
               "--job-name=" + "tubeflow-" + os.path.basename(os.path.abspath(directory)),
               "--output=" + os.path.join(os.path.abspath(directory), LOGS, "%A_%a.out"),
               "--chdir=" + os.path.abspath(directory), "--parsable"]
    if threads is not None and str(threads).isdigit():
        options.append(f"--cpus-per-task={threads}")
    job = slurm_command(["sbatch", *options, *launcher.sbatch_options, script,
                         listing]).strip().split(";")[0]
    if not job.isdigit():
        raise SlurmError(f"sbatch gave no job id: {job!r}")
    ids = [f"{job}_{k}" for k in range(len(runs))]
    with open(os.path.join(directory, STATE), "a", encoding="utf-8") as f:
        f.write("".join(f"{t} {r.name}\n" for t, r in zip(ids, runs)))
    return ids


def arrays_submitted(directory):
    """How many job arrays the study's commands submitted so far (one list
    of runs, slurm-logs/array-M.runs, each)."""
    try:
        return sum(1 for name in os.listdir(os.path.join(directory, LOGS))
                   if name.startswith("array-"))
    except FileNotFoundError:
        return 0


def follow(run, task_id):
    """The run goes as the task `task_id`: its progress counts from where its
    files stand now."""
    run.process = Task(task_id)
    done, can_continue = run.transmitted()
    run.segment_start = done if can_continue else 0.0
    run.segment_target = run.target - int(run.segment_start)
    run.started = time.monotonic()


def cancel(task_ids, timeout=120):
    """scancel of the tasks, then a wait until the queue lets them go (each
    writes the molecules it completed on the SIGTERM)."""
    if not task_ids:
        return
    # A task that ended meanwhile makes scancel exit 1: that is no fault here,
    # the queue tells what remains.
    try:
        slurm_command(["scancel", *sorted(task_ids)])
    except SlurmError:
        pass
    deadline = time.monotonic() + timeout
    while queued(task_ids) and time.monotonic() < deadline:
        time.sleep(POLL)


def run_all(runs, plan, launcher, progress, engine_options=()):
    """Runs what remains of every run as a task of a job array, following the
    tasks of an earlier command that still go. Returns the runs that
    failed."""
    if not runs:
        return []
    directory = os.path.dirname(runs[0].directory) or "."
    earlier = read_state(directory)
    going = queued({earlier[r.name] for r in runs if r.name in earlier})
    tracked, to_submit = {}, []
    for run in runs:
        if run.remaining() == 0:
            continue
        if earlier.get(run.name) in going:
            follow(run, earlier[run.name])
            tracked[run] = earlier[run.name]
        else:
            to_submit.append(run)
    submissions = arrays_submitted(directory)
    resubmitted = {}
    failed = []

    def on_signal(number, _frame):
        Stop.signal_number = number

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        while to_submit or tracked:
            if to_submit and not Stop.signal_number:
                submissions += 1
                ids = submit(to_submit, launcher, plan.threads, engine_options, directory,
                             submissions)
                for run, task_id in zip(to_submit, ids):
                    follow(run, task_id)
                    tracked[run] = task_id
                to_submit = []
            if Stop.signal_number:
                cancel(set(tracked.values()))
            going = queued(set(tracked.values()))
            for run in [r for r, t in tracked.items() if t not in going]:
                del tracked[run]
                if run.remaining() == 0:
                    run.status = run.process.returncode = 0
                elif Stop.signal_number:
                    run.status = run.process.returncode = 143
                elif resubmitted.get(run, 0) < RESUBMISSIONS:
                    resubmitted[run] = resubmitted.get(run, 0) + 1
                    to_submit.append(run)  # goes on from its files with --total
                else:
                    run.status = run.process.returncode = 1
                    run.failure = (f"its task ended short of its target {RESUBMISSIONS + 1} times "
                                   f"(the last {run.process.task_id}: see {run.file(LOG)} "
                                   f"and {os.path.join(directory, LOGS, run.process.task_id)}.out)")
                    failed.append(run)
            progress.refresh(runs)
            if Stop.signal_number and not tracked:
                break
            if tracked and not to_submit:
                time.sleep(POLL)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    return failed
