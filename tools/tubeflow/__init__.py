"""The tools of tubeflow as one package: the readers of the result files, the
parameter table and the parameter file, the report's computations, the
figures and the sweeps. The commands tubeflow-report, tubeflow-plot,
tubeflow-params and tubeflow-sweep beside this package are thin scripts over
it."""

from .cli import VERSION as __version__  # noqa: F401
