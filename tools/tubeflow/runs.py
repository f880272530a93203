"""A run of tubeflow from Python: its maps as numpy arrays with their
coordinates, the placements' figures of the report, the figures of
tubeflow-plot, and new runs made from named values (doc/python.md)."""

import collections
import os
import subprocess

from . import parameter_file, plot, report, results, sweep, titles

SubstrateMap = collections.namedtuple("SubstrateMap", "x y counts flux")
SubstrateMap.__doc__ = """A placement's map: x of the column centres and y of the row
centres (tube radii), the counts (rows follow y, columns x) and the flux
coefficients (flux densities in molecules/cm²/s with a units file)."""


class Run:
    """The results of a finished run in its output directory."""

    def __init__(self, directory, units_file=None):
        self.directory = directory
        self.units_file = units_file
        self._figures = plot.Run(directory, units_file)
        self.params = self._figures.params
        self.comment = self._figures.comment
        self.counters = {name: value for name, (value, _) in
                         results.read_tube_counters(directory).items()}

    @property
    def transmission(self):
        """The transmission coefficient TR / MolNum and its standard error as
        Statistics_Tube.txt gives it (from TR2 where the copies walk)."""
        tube = results.read_tube_squares(self.directory, len(self.params["Configurations"]))
        errors = results.read_coefficient_errors(os.path.join(self.directory, results.TUBE_STATISTICS),
                                                 results.TUBE_COEFFICIENTS)
        return report.coefficient(self.counters["TR"], self.counters["MolNum"], errors.get("TR"),
                                  None if tube is None else tube["TR2"])

    def map(self, n):
        """The SubstrateMap of placement n (from 1)."""
        counts, flux = self._figures.flux(n)
        centres = results.cell_centres(self.params["MapCells"], self.params["MapSize"])
        return SubstrateMap(centres, centres.copy(), counts, flux)

    def placements(self, region=None, centre=None):
        """One dict per placement with the columns of tubeflow-report's
        summary.csv, over the region (X0, X1, Y0, Y1) or the centred square of
        side `centre` (default: the whole map)."""
        return self.report(region, centre)["rows"]

    def report(self, region=None, centre=None):
        """Everything tubeflow-report computes: the parameters, the counters
        and the placements' rows."""
        return report.read_run(self.directory, region, centre, self.units_file)

    def comparison_figure(self, region=None, centre=None, own_scale=False):
        """The comparison of all placements (a matplotlib Figure); the best is
        the most uniform."""
        run = self.report(region, centre)
        ordered, _ = report.ranking_verdict(run["rows"], "uniformity", self.counters["TR"])
        return plot.comparison_figure(self._figures, run, own_scale,
                                      ordered[0]["placement"] if ordered else None)

    def figures(self, region=None, centre=None, own_scale=False):
        """(file name, Figure) of every figure tubeflow-plot writes."""
        return list(plot.run_figures(self._figures, own_scale,
                                     report_run=self.report(region, centre)))


def open_run(directory, units_file=None):
    """The finished run in `directory`."""
    return Run(directory, units_file)


def simulate(directory, values=None, placements=None, start=None, threads="all",
             target_error=None, tubeflow=None):
    """Runs tubeflow in `directory` and returns its Run. The parameter file
    (directory/SimulationParameters/parameters.txt, its results in the
    directory itself) starts from `start` (default: the sample parameter
    file), with `values` by name ({"TubeLength": 8}) and `placements` as
    (PlacementAngle, TiltAngle, Distance) triples. In the parallel mode on
    `threads` threads (None: the reference mode). A directory that holds a
    run already is continued, as tubeflow continues it."""
    parameters = parameter_file.read_parameters(start or parameter_file.SAMPLE)
    if placements is not None:
        parameters.placements = [parameter_file.parse_placement(",".join(map(str, p)), k)
                                 for k, p in enumerate(placements, start=1)]
    for name, value in (values or {}).items():
        parameters.set(name, str(value))
    parameters.path = "./"
    parameters.check_ranges()
    parameters.comment = titles.built_comment(parameters.typed())
    os.makedirs(os.path.join(directory, "SimulationParameters"), exist_ok=True)
    with open(os.path.join(directory, sweep.PARAMETERS), "w", encoding="utf-8",
              newline="\n") as f:
        f.write(parameters.text())
    command = [sweep.find_tubeflow(tubeflow)]
    if threads is not None:
        command += ["--threads", str(threads)]
    if target_error is not None:
        command += ["--target-error", str(target_error)]
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"tubeflow in {directory} exited with status {done.returncode}: "
                           + (done.stderr.strip().splitlines() or ["no message"])[-1])
    return Run(directory)
