"""The tools of tubeflow as one package: the readers of the result files, the
parameter table and the parameter file, the report's computations, the
figures and the sweeps. The commands tubeflow-report, tubeflow-plot,
tubeflow-params and tubeflow-sweep beside this package are thin scripts over
it.

From Python (doc/python.md):

  import tubeflow
  run = tubeflow.open_run("study/")          # a finished run
  run.map(1)                                 # x, y, counts, flux of placement 1
  run.placements(centre=2)                   # the report's figures per placement
  run = tubeflow.simulate("runs/L8", {"TubeLength": 8}, threads="all")
"""

from .cli import VERSION as __version__  # noqa: F401

_RUNS = ("Run", "SubstrateMap", "open_run", "simulate")


def __getattr__(name):
    """The interface of runs.py, imported on first use: the commands import
    only the modules they need (matplotlib takes a while to load)."""
    if name in _RUNS:
        from . import runs
        return getattr(runs, name)
    raise AttributeError(f"module 'tubeflow' has no attribute '{name}'")


def __dir__():
    return sorted(list(globals()) + list(_RUNS))
