"""Where a study's runs go: on this machine's cores (local), each run as an
MPI job of R ranks (mpirun), or every run as one task of a Slurm job array
(slurm). The runs are the same either way (the parallel mode's files do not
depend on the ranks and threads that made them), so a study's files are too.
The options here are those of tubeflow-sweep and tubeflow-optimise alike."""

import os

LAUNCHERS = ("local", "mpirun", "slurm")
# A run stopped by the study's SIGINT or SIGTERM exits with these: tubeflow
# itself 130 or 143; mpirun, which passes the signal on to its ranks as
# SIGTERM, 1 once they have written their files.
STOPPED = {"local": (130, 143), "mpirun": (130, 143, 1), "slurm": (130, 143)}


class LaunchError(Exception):
    """A launcher's command that failed: one line for the user."""


class Stop:
    """The signal that asked the study to stop, 0 while none has."""
    signal_number = 0


class Launcher:
    """How every run of a study is started: `kind` (one of LAUNCHERS), the
    tubeflow program, and the options of the launcher."""

    def __init__(self, kind, program, ranks=1, mpirun_options=(), sbatch_options=(),
                 nodes=None, as_root=None):
        self.kind = kind
        self.program = program
        self.ranks = ranks
        self.mpirun_options = list(mpirun_options)
        self.sbatch_options = list(sbatch_options)
        self.nodes = nodes
        self.as_root = os.geteuid() == 0 if as_root is None else as_root
        self.stopped = STOPPED[kind]

    def command(self):
        """The argv that starts one run (before tubeflow's own options):
        tubeflow itself, or mpirun of R ranks of it. Open MPI refuses to
        start as root without --allow-run-as-root, which is passed then
        alone; --bind-to none keeps a rank's threads on cores of their own."""
        if self.kind != "mpirun":
            return [self.program]
        prefix = ["mpirun", "-np", str(self.ranks), "--bind-to", "none"]
        if self.as_root:
            prefix.append("--allow-run-as-root")
        return prefix + self.mpirun_options + [self.program]


def local(program):
    return Launcher("local", program)


def add_options(parser):
    """The launcher's options of a study's command."""
    group = parser.add_argument_group("cluster (doc/cluster.md)")
    group.add_argument("--launcher", choices=LAUNCHERS, default="local",
                       help="local: every run on this machine's cores (default); mpirun: each "
                            "run as mpirun -np R of tubeflow; slurm: every run one task of a "
                            "job array (sbatch --array)")
    group.add_argument("--ranks", type=positive, default=None, metavar="R",
                       help="processes (MPI ranks) of each run: mpirun -np R, or the tasks "
                            "of each array task under slurm (default: 1 with slurm, 2 with "
                            "mpirun)")
    group.add_argument("--mpirun-option", action="append", default=[], metavar="OPT",
                       help="an option passed on to mpirun as it stands, one argument each "
                            "(--mpirun-option=--oversubscribe); repeat it for more")
    group.add_argument("--nodes", type=positive, metavar="N",
                       help="slurm: the nodes of each run (sbatch --nodes; the run then goes "
                            "over srun)")
    group.add_argument("--partition", metavar="NAME", help="slurm: sbatch --partition")
    group.add_argument("--time", metavar="LIMIT", help="slurm: sbatch --time of each task")
    group.add_argument("--account", metavar="NAME", help="slurm: sbatch --account")
    group.add_argument("--sbatch-option", action="append", default=[], metavar="OPT",
                       help="an option passed on to sbatch as it stands, one argument each "
                            "(--sbatch-option=--qos=long); repeat it for more")


def positive(text):
    import argparse
    if text.isdigit() and int(text) >= 1:
        return int(text)
    raise argparse.ArgumentTypeError(f"not a whole number from 1: {text!r}")


def check_options(parser, args):
    """Refuses options that the chosen launcher does not use, in one line."""
    if args.launcher != "slurm":
        for name in ("nodes", "partition", "time", "account"):
            if getattr(args, name) is not None:
                parser.error(f"--{name} is an option of --launcher slurm")
        if args.sbatch_option:
            parser.error("--sbatch-option is an option of --launcher slurm")
    if args.launcher != "mpirun" and args.mpirun_option:
        parser.error("--mpirun-option is an option of --launcher mpirun")
    if args.launcher == "local" and args.ranks is not None:
        parser.error("--ranks is an option of --launcher mpirun or slurm")
    if args.launcher != "local" and getattr(args, "reference", False):
        parser.error("--reference runs one process: it is an option of --launcher local")
    if args.ranks is None:
        args.ranks = 2 if args.launcher == "mpirun" else 1


def from_options(args, program):
    """The Launcher of the parsed options."""
    options = []
    for name in ("partition", "time", "account", "nodes"):
        value = getattr(args, name)
        if value is not None:
            options.append(f"--{name}={value}")
    return Launcher(args.launcher, program, args.ranks, args.mpirun_option,
                    options + args.sbatch_option, args.nodes)
