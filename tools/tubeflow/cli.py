"""What every command of the tools shares: the version, the tubeflow
program, option values that start with a minus sign, and a quiet end when
the reader of standard output stops early."""

import argparse
import os
import re
import shutil
import signal
import sys

PACKAGE = os.path.dirname(os.path.realpath(__file__))
SOURCE_TREE = os.path.join(PACKAGE, os.pardir, os.pardir)


def _project_version():
    """The version of the project's CMakeLists.txt, which tubeflow --version prints too."""
    try:
        with open(os.path.join(SOURCE_TREE, "CMakeLists.txt"), encoding="utf-8") as f:
            match = re.search(r"project\(\s*tubeflow\s+VERSION\s+([\w.]+)", f.read())
    except OSError:
        match = None
    return match.group(1) if match else "unknown"


VERSION = _project_version()


def tubeflow_program(given=None):
    """The tubeflow program: `given`, $TUBEFLOW_EXECUTABLE, build/tubeflow of
    this checkout, or tubeflow on the PATH; None when there is none."""
    if given:
        return given
    for candidate in (os.environ.get("TUBEFLOW_EXECUTABLE", ""), os.path.join(SOURCE_TREE, "build", "tubeflow")):
        if candidate and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return shutil.which("tubeflow")


class Parser(argparse.ArgumentParser):
    """An option parser that refuses a bad command line with one line on
    standard error, naming the option, and status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def add_version(parser):
    parser.add_argument("--version", action="version", version=f"{parser.prog} {VERSION}")


def joined_values(argv, options):
    """The arguments with each of `options` joined to its value ("--region
    -5,5,-5,5" -> "--region=-5,5,-5,5"), so that a value that starts with a
    minus sign is still taken as the option's value."""
    joined, k = [], 0
    while k < len(argv):
        if argv[k] in options and k + 2 < len(argv) and argv[k + 1] == "auto":
            joined.append(f"{argv[k]}=auto {argv[k + 2]}")  # --region auto SIZE
            k += 3
        elif argv[k] in options and k + 1 < len(argv):
            joined.append(f"{argv[k]}={argv[k + 1]}")
            k += 2
        else:
            joined.append(argv[k])
            k += 1
    return joined


def failure(program, error):
    """Status 1, after one line on standard error for an error of the user's
    input or of a file (an OSError names the file and the reason)."""
    if isinstance(error, OSError):
        print(f"{program}: {error.filename}: {error.strerror}", file=sys.stderr)
    else:
        print(f"{program}: {error}", file=sys.stderr)
    return 1


def command(main):
    """The exit status of main(sys.argv). A reader of standard output that
    stops early (`| head`) ends the command quietly with status 141, as the
    signal of a closed pipe ends a C program; Ctrl-C ends it with 130."""
    try:
        status = main(sys.argv)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # Python would try once more to flush at exit and print a traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
