"""The tools of tubeflow as one package: the readers of the result files, the
parameter table and the parameter file, the report's computations, the
figures, the sweeps and the README's table of the parameters. The commands
tubeflow-report, tubeflow-plot, tubeflow-params, tubeflow-sweep and
tubeflow-parameter-table beside this package are thin scripts over it."""

from .cli import VERSION as __version__  # noqa: F401
