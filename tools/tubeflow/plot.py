"""The figures of a run, and the command tubeflow-plot OUTDIR, which draws
the results of a tubeflow run as PNG figures.

Reads the result files that tubeflow wrote into OUTDIR and writes, into the
same directory:

  substrate_map_ConfigN.png   flux coefficient map of placement N, with the
                              angular window and the profile through the middle
                              row beside it
  geometry_ConfigN.png        side view (x, z) of the tube in the substrate
                              frame of placement N
  angular_distribution.png    arrival angles in the angular window, summed over
                              all placements, by the molecule's last event
  plane_crossings.png         crossings of the sampling planes along the tube
  pressure_profile.png        the pressure along the tube relative to the inlet
                              reservoir, from the wall collisions and the track
                              length per section (the parallel mode's profile;
                              not drawn when the file holds none)

The maps of all placements share one colour scale, from 0 to the largest flux
coefficient of any of them, so that they can be compared by eye; --own-scale
gives each map its own. `tubeflow-plot --conventions FILE.png` draws the
angle conventions of the parameter file instead.

Each written file name is printed on standard output. A directory without
result files, or a result file that does not parse, is refused with a message
on standard error and exit status 1.
"""

import argparse
import math
import os
import textwrap
import sys

import numpy as np
from matplotlib.figure import Figure
from matplotlib.patches import Arc, FancyArrowPatch, Rectangle

from . import cli, report, titles, units
from .results import (ANGULAR, ANGULAR_HEADER, CONFIGURATION, PRESSURE,
                      PRESSURE_HEADER, PROFILE_HEADER, SUMMARY, ResultError, angular_window,
                      check_result_directory, flux_map, read_configuration_file, read_image,
                      read_summary, read_table, read_tube_counters)

PROGRAM = "tubeflow-plot"
DPI = 110

# The last event of a transmitted molecule, in plain words, and its colour.
LAST_EVENTS = (("LMC", "last event a gas collision", "tab:blue"),
               ("LTC", "last event a wall collision", "tab:orange"),
               ("DFT", "straight from the inlet", "tab:green"))


# ---------------------------------------------------------------- figures

def plain_text(text):
    """Text shown as written (a '$' would start mathematical typesetting)."""
    return text.replace("$", r"\$")


def count_text(text):
    """A count as the file writes it, with thin groups of three digits when whole."""
    try:
        value = float(text)
    except ValueError:
        return text
    if math.isfinite(value) and value == int(value) and "e" not in text:
        return f"{int(value):,}".replace(",", " ")
    if math.isfinite(value) and "e" not in text:  # a sum of copy weights
        return report.count_words(value, text).replace(" (weighted copies)", "")
    return text


class Run:
    """The result files of one run in one directory."""

    def __init__(self, outdir, units_file=None):
        """With a units file (units.read_units) the maps are flux densities
        in molecules/cm²/s instead of flux coefficients."""
        self.outdir = outdir
        check_result_directory(outdir)
        self.path, self.comment, self.params = read_summary(self.file(SUMMARY))
        counters = read_tube_counters(outdir)
        self.tr, self.tr_text = counters["TR"]
        self.molnum, self.molnum_text = counters["MolNum"]
        self.map_factor, self.map_label = 1.0, "flux coefficient"
        # Lengths in tube radii, or with units in mm (one radius is the
        # tube's radius); the pressure relative to the inlet, or in Pa.
        self.length, self.length_unit = 1.0, "tube radii"
        self.pressure_factor, self.pressure_label = 1.0, "pressure relative to the inlet reservoir"
        self.units_file = units_file
        if units_file:
            physical = units.read_units(units_file)
            transmission = self.tr / self.molnum if self.molnum > 0 else 0.0
            figures = units.tube_figures(physical, transmission)
            rate = figures["transmitted_rate"]
            self.map_factor = units.flux_density(physical, 1.0, rate).magnitude
            self.map_label = f"flux density ({units.FLUX_WORDS})"
            self.length, self.length_unit = units.radius_mm(physical), "mm"
            self.pressure_factor = float(figures["inlet_pressure"].to("Pa").magnitude)
            self.pressure_label = "pressure (Pa)"
        self._maps = {}

    def file(self, name):
        return os.path.join(self.outdir, name)

    def placement_file(self, n, pattern):
        """The file of placement n, `pattern` with {n} in it."""
        return self.file(pattern.format(n=n))

    def configuration_blocks(self):
        """The blocks of Configuration.txt, one per placement; None without it."""
        if not os.path.exists(self.file(CONFIGURATION)):
            return None
        return read_configuration_file(self.file(CONFIGURATION))

    def title(self):
        """The run's tube in words, from its parameters."""
        return plain_text(titles.tube_words(self.params))

    def caption(self):
        built = self.comment == titles.run_title(self.params)  # says nothing new
        comment = f"\nComment: {self.comment}" if self.comment and not built else ""
        weighted = "" if float(self.tr).is_integer() else " (weighted copies)"
        return plain_text(f"{count_text(self.tr_text)} molecules transmitted{weighted} of "
                          f"{count_text(self.molnum_text)} entered, in {self.path}{comment}")

    def configuration_text(self, n):
        words = titles.placement_words(self.params["Configurations"][n - 1], n)
        if self.length != 1.0:  # the distance in mm beside the radii
            words += f" ({self.params['Configurations'][n - 1]['Distance'] * self.length:.3g} mm)"
        return words

    def flux(self, n):
        """The flux coefficient map of placement n, None without its image file."""
        if n not in self._maps:
            name = self.placement_file(n, "Image_Config{n}.txt")
            if not os.path.exists(name):
                self._maps[n] = None
            else:
                counts = read_image(name, self.params["MapCells"])
                self._maps[n] = (counts, self.map_factor * flux_map(
                    counts, self.tr, self.params["MapCells"], self.params["MapSize"]))
        return self._maps[n]

    def shared_top(self):
        """The largest finite flux coefficient over all maps (0 if there is none)."""
        top = 0.0
        for n in range(1, self.params["ConfigurationCount"] + 1):
            maps = self.flux(n)
            if maps is not None and np.isfinite(maps[1]).any():
                top = max(top, float(np.nanmax(np.where(np.isfinite(maps[1]), maps[1], 0))))
        return top

    def substrate_map_figure(self, n, top=None, region=None):
        """The flux coefficient map of placement n and its middle-row profile;
        the colour scale, and the profile's axis, run from 0 to `top` (default:
        this map's largest). `region` (X0, X1, Y0, Y1) is drawn on the map."""
        p = self.params
        cells, size = p["MapCells"], p["MapSize"]
        counts, flux = self.flux(n)
        profile_file = self.placement_file(n, "Profiles_Config{n}.txt")
        profile = read_table(profile_file, PROFILE_HEADER) if os.path.exists(profile_file) else None
        half = size / 2 * self.length

        fig = Figure(figsize=(13, 5.6), layout="constrained")
        ax_map, ax_profile = fig.subplots(1, 2, width_ratios=[1.15, 1])
        shown = np.ma.masked_invalid(flux)
        shared = top is not None
        if top is None:
            top = float(shown.max()) if shown.count() else 0.0
        image = ax_map.imshow(shown, origin="lower", extent=(-half, half, -half, half),
                              interpolation="nearest", cmap="inferno", vmin=0,
                              vmax=top if top > 0 else 1)
        fig.colorbar(image, ax=ax_map, label=self.map_label)
        empty = None
        if not shown.count():
            empty = "no molecule transmitted"  # every coefficient is 0/0
        elif counts.sum() == 0:
            empty = "no molecule landed on this map"
        if empty:
            for ax in (ax_map, ax_profile):
                ax.text(0.5, 0.6, empty, ha="center", va="center", transform=ax.transAxes,
                        color="white" if ax is ax_map else "black",
                        bbox=dict(facecolor="0.3", alpha=0.8) if ax is ax_map else None)
        cell = size / cells * self.length
        window = angular_window(p)
        if window is not None:
            r0, r1, c0, c1 = window
            ax_map.add_patch(Rectangle((-half + c0 * cell, -half + r0 * cell),
                                       (c1 - c0 + 1) * cell, (r1 - r0 + 1) * cell, fill=False,
                                       edgecolor="cyan", linestyle="--", linewidth=1.4,
                                       label="angular window"))
        if region is not None:
            draw_region(ax_map, [v * self.length for v in region])
        middle = math.floor(cells * 0.5)
        y_middle = -half + (middle + 0.5) * cell
        ax_map.set_facecolor("lightgray")  # cells without a finite coefficient
        ax_map.axhline(y_middle, color="white", linestyle=":", linewidth=1, label="profile row")
        ax_map.set_xlabel(f"x on the substrate ({self.length_unit})")
        ax_map.set_ylabel(f"y on the substrate ({self.length_unit})")
        ax_map.set_title("flux coefficient (arrival flux density / mean flux density "
                         "through the exit)" if self.map_factor == 1.0 else self.map_label,
                         fontsize="medium")
        # Dark face: the window and the row are drawn in light colours.
        ax_map.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2,
                      fontsize="small", facecolor="0.3", framealpha=1, labelcolor="white")

        if profile is not None:
            scale = (cells / size) * (cells / size) * math.pi * self.map_factor
            position = profile["Position"] * self.length
            coefficient = profile["FluxCoeff"] * self.map_factor
            error = profile["Sterr"] * scale
            ax_profile.fill_between(position, coefficient - error, coefficient + error,
                                    color="tab:orange", alpha=0.35, linewidth=0,
                                    label="± one standard error")
            ax_profile.plot(position, coefficient, color="tab:red",
                            marker="." if len(position) <= 41 else None,
                            label=self.map_label)
            ax_profile.legend(loc="upper right", fontsize="small")
        else:
            ax_profile.text(0.5, 0.5, f"Profiles_Config{n}.txt is missing", ha="center",
                            transform=ax_profile.transAxes)
        ax_profile.set_xlim(-half, half)
        ax_profile.set_ylim(bottom=0)
        if shared and top > 0:
            ax_profile.set_ylim(0, 1.05 * top)  # the map's shared scale
        ax_profile.set_xlabel(f"x on the substrate ({self.length_unit})")
        ax_profile.set_ylabel(self.map_label)
        ax_profile.set_title(f"profile through the middle row {middle} (y = {y_middle:.3g}"
                             + ("" if self.length == 1.0 else " mm") + ")",
                             fontsize="medium")
        ax_profile.grid(alpha=0.3)
        fig.suptitle(f"{self.title()}\nSubstrate map, {self.configuration_text(n)}, "
                     f"{'shared scale' if shared else 'own scale'}\n{self.caption()}",
                     fontsize="medium")
        return fig

    def geometry_figure(self, n, block):
        """Side view, x against z, of the tube in the substrate frame of placement n."""
        t, hole = block["tube"], block["hole"]
        fig = Figure(figsize=(8, 7), layout="constrained")
        ax = fig.subplots()
        x, z = t[:, 0] * self.length, t[:, 2] * self.length

        def draw(indices, points_x=x, points_z=z, **style):
            idx = [i - 1 for i in indices]  # line numbers of the block
            ax.plot(points_x[idx], points_z[idx], **style)

        draw([2, 3], color="black", linewidth=2.2, zorder=3, label="tube wall")
        draw([6, 5], color="black", linewidth=2.2, zorder=3)
        draw([3, 4, 5], color="tab:red", linewidth=2.2, zorder=4, label="exit face")
        draw([6, 1, 2], color="gray", linewidth=1, linestyle=":", label="inlet")
        draw([7, 8, 9, 10, 11], color="tab:blue", linewidth=1.2, label="outline")
        draw([12, 13], color="gray", linewidth=1, linestyle="-.", label="tube axis")
        if hole is not None:
            hx, hz = hole[:, 0] * self.length, hole[:, 2] * self.length
            draw([1, 2], hx, hz, color="tab:green", linewidth=1, linestyle="-.",
                 label="hole axis")
            draw([3, 4, 5, 6], hx, hz, color="tab:green", linewidth=1.6, label="hole")
            draw(range(7, 20), hx, hz, color="tab:green", linewidth=3.5, zorder=5)  # the opening
        draw([15, 16], color="tab:purple", linewidth=4, solid_capstyle="butt",
             label="substrate map")
        ax.axhline(0, color="tab:purple", linewidth=0.6, alpha=0.5)
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xlabel(f"x on the substrate ({self.length_unit})")
        ax.set_ylabel(f"height above the substrate ({self.length_unit})")
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize="small")
        ax.set_title(f"{self.title()}\nGeometry, {self.configuration_text(n)}\n"
                     f"{self.caption()}", fontsize="medium")
        return fig

    def angular_figure(self, table):
        fig = Figure(figsize=(12, 5.2), layout="constrained")
        ax_zenith, ax_azimuth = fig.subplots(1, 2)
        angle = table["Angle"]
        width = angle[1] - angle[0] if len(angle) > 1 else 2 * angle[0]
        edges = np.append(angle - width / 2, angle[-1] + width / 2)
        for ax, kind in ((ax_zenith, "Zenith"), (ax_azimuth, "Azimuth")):
            for event, words, colour in LAST_EVENTS:
                ax.stairs(table[kind + event], edges, color=colour, linewidth=1.2, label=words)
            ax.stairs(table[kind + "All"], edges, color="black", linewidth=1.8, label="all")
            ax.set_ylabel("molecules per bin")
            ax.set_ylim(bottom=0)
            ax.grid(alpha=0.3)
            ax.legend(fontsize="small")
        # Arrivals come from the half space above the substrate: zenith angles
        # beyond 90 degrees stay empty unless a bin there holds counts.
        filled = np.nonzero(table["ZenithAll"] > 0)[0]
        top = angle[filled[-1]] + width / 2 if len(filled) else 90
        ax_zenith.set_xlim(0, max(90, top))
        ax_azimuth.set_xlim(0, 360)
        ax_azimuth.set_xticks(range(0, 361, 45))
        ax_zenith.set_xlabel("angle from the substrate normal (degrees)")
        ax_azimuth.set_xlabel("azimuth from the substrate's x axis (degrees)")
        ax_zenith.set_title("arrival angle from the normal")
        ax_azimuth.set_title("arrival azimuth")
        count = self.params["ConfigurationCount"]
        placements = {0: "no placement (the run has none)", 1: "the one placement"}.get(
            count, f"all {count} placements")
        if not table["ZenithAll"].any():
            for ax in (ax_zenith, ax_azimuth):
                ax.text(0.5, 0.5, "no molecule arrived in the angular window", ha="center",
                        va="center", transform=ax.transAxes)
        fig.suptitle(f"{self.title()}\nArrival angles of the molecules that landed in the "
                     f"angular window, summed over {placements}\n" + self.caption(),
                     fontsize="medium")
        return fig

    def plane_crossings_figure(self, table):
        fig = Figure(figsize=(9, 5.6), layout="constrained")
        ax = fig.subplots()
        position = table["Position"] * self.length
        ax.plot(position, table["TRflux"], marker="o", markersize=3,
                label="crossings toward the exit")
        ax.plot(position, table["BSflux"], marker="o", markersize=3,
                label="crossings back toward the inlet")
        ax.plot(position, table["Netflux"], marker="o", markersize=3, color="black",
                label="net crossings toward the exit")
        ax.axvline(self.params["TubeLength"] * self.length, color="gray", linestyle=":",
                   linewidth=1, label="exit centre")
        ax.set_xlabel(f"z along the tube axis ({self.length_unit})")
        ax.set_ylabel("molecules crossing the plane")
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend(fontsize="small")
        ax.set_title(f"{self.title()}\nCrossings of the sampling planes along the tube (the "
                     "gas density at a plane follows\nthe sum of both directions)\n"
                     + self.caption(), fontsize="medium")
        return fig

    def pressure_profile_figure(self, table):
        profile = pressure_profile(table, self.params["TubeLength"], self.params["ExitAngle"])
        fig = Figure(figsize=(9, 5.6), layout="constrained")
        ax = fig.subplots()
        whole = ~profile["cut"]
        z = profile["z"] * self.length
        pressure, error = (profile["pressure"] * self.pressure_factor,
                           profile["error"] * self.pressure_factor)
        density = profile["density"] * self.pressure_factor
        ax.errorbar(z[whole], pressure[whole], yerr=error[whole],
                    marker="o", markersize=4, capsize=2, linestyle="-",
                    label="from the wall collisions (counting errors)")
        if np.any(profile["cut"]):
            ax.plot(z[profile["cut"]], pressure[profile["cut"]],
                    marker="o", markersize=4, linestyle="none", fillstyle="none", color="tab:blue",
                    label="sections cut by the exit face (less wall)")
        ax.plot(z, density, marker="s", markersize=3, linestyle="--",
                color="tab:orange", label="density from the track length")
        ax.axvline(self.params["TubeLength"] * self.length, color="gray", linestyle=":",
                   linewidth=1, label="exit centre")
        ax.set_xlabel(f"z along the tube axis ({self.length_unit})")
        ax.set_ylabel(self.pressure_label)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend(fontsize="small")
        ax.set_title(f"{self.title()}\nPressure along the tube, per section between sampling "
                     "planes\n" + self.caption(), fontsize="medium")
        return fig


class GroupedRun(Run):
    """The placements of several runs of the same molecules (the same seeds
    and TargetTransmitted, so the same TR), numbered across the runs in
    order: the groups of a placement grid or of a round of tubeflow-optimise.
    The tube's files are those of the first run."""

    def __init__(self, outdirs, units_file=None):
        self.groups = [Run(d, units_file) for d in outdirs]
        first = self.groups[0]
        self.__dict__.update({k: v for k, v in first.__dict__.items() if k != "groups"})
        configurations = [c for g in self.groups for c in g.params["Configurations"]]
        self.params = dict(first.params, Configurations=configurations,
                           ConfigurationCount=len(configurations))
        self._maps = {}

    def group_of(self, n):
        """(the run holding placement n, its number there)."""
        for group in self.groups:
            count = group.params["ConfigurationCount"]
            if n <= count:
                return group, n
            n -= count
        raise IndexError(n)

    def placement_file(self, n, pattern):
        group, k = self.group_of(n)
        return group.placement_file(k, pattern)

    def configuration_blocks(self):
        blocks = [g.configuration_blocks() for g in self.groups]
        return None if None in blocks else [b for group in blocks for b in group]


def pressure_profile(table, tube_length, exit_angle):
    """The pressure along the tube relative to the reservoir in front of the
    inlet, per section between sampling planes, from the parallel mode's
    profile (doc/reading-results.md): per molecule computed, a section of
    length dz at the reservoir's pressure has 2 dz wall collisions and, the
    directions there evenly spread, a track length of 4 dz. Returns the
    section centres, p / p0 from the wall collisions with its counting error,
    n / n0 from the track length, and which sections the exit face cuts (their
    wall is shorter than 2 pi dz)."""
    position = table["Position"]
    dz = np.diff(position)
    molecules = table["TRflux"][0]  # every molecule computed entered at z = 0
    scale = 2 * dz * molecules if molecules > 0 else np.full_like(dz, np.inf)
    walls = table["TubeCollCounter"][:-1]
    path = table["MFPsamplingNorm"][:-1] * table["MFPsectionCount"][:-1]
    lowest_face = tube_length - abs(math.tan(math.radians(exit_angle)))
    return {"z": position[:-1] + dz / 2, "pressure": walls / scale,
            "error": np.sqrt(walls) / scale, "density": path / (2 * scale),
            "cut": position[1:] > lowest_face + 1e-12}


def has_profile(table):
    return bool(np.any(table["TubeCollCounter"] > 0) or np.any(table["MFPsectionCount"] > 0))


def draw_region(ax, region, **style):
    """The ranking region (X0, X1, Y0, Y1) as a dashed frame."""
    x0, x1, y0, y1 = region
    ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, label="ranking region",
                           **dict(dict(edgecolor="lime", linestyle="--", linewidth=1.4), **style)))


# Contours of the comparison: the 3 x 3 smoothed map over the region mean,
# at these ratios, with their line styles.
CONTOURS = ((0.90, "--"), (0.95, "-"), (1.05, "-"), (1.10, "--"))


def smoothed(values):
    """Each cell's mean over its 3 x 3 block on the map."""
    total, cells = report.block_sums(np.nan_to_num(values))
    return total / cells


def finite_or_none(value):
    return value if math.isfinite(value) else None


def comparison_layout(n):
    """Rows and columns of the maps: as square as the count allows."""
    columns = {1: 1, 2: 2, 3: 3, 4: 2}.get(n, 3 if n <= 9 else math.ceil(math.sqrt(n)))
    return math.ceil(n / columns), columns


def draw_bound(ax, bound, rows, x_name, x_unit):
    """A search's bound on the panel of uniformity against flux: the least
    mean flux coefficient ("mean_flux") as a vertical line in the axis's own
    quantity (every row's x over its coefficient is the same factor), the
    largest uniformity ("uniformity") as a horizontal one."""
    style = dict(color="tab:red", linestyle="--", linewidth=1.2)
    scaled = [row for row in rows if row["mean_flux"] > 0]
    if "mean_flux" in bound and scaled:
        x = bound["mean_flux"] * scaled[0][x_name] / scaled[0]["mean_flux"]
        ax.axvline(x, label=f"bound: at least {x:.4g} {x_unit}", **style)
    if "uniformity" in bound:
        ax.axhline(bound["uniformity"], label=f"bound: at most {bound['uniformity']:.4g}",
                   **style)
    if bound:
        ax.legend(loc="upper right", fontsize="small")


# Where a point's label may go, in points from the point, tried in turn:
# right above, right below, left above, left below, above, below, then twice
# as far. The label's width w is filled in.
LABEL_PLACES = ((7, 4), (7, -13), (-7, 4), (-7, -13), (0, 9), (0, -20))


def label_points(ax, rows, x_name, best, size):
    """Labels the panel's points with their placement numbers ("best: N" for
    the best) where a label covers neither another label nor a point: each
    label takes the first free place of LABEL_PLACES around its point, the
    best first. `size`: the axes' width and height in points, roughly."""
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    width, height = size

    def at(row):
        return ((row[x_name] - x0) / (x1 - x0) * width, (row["uniformity"] - y0) / (y1 - y0) * height)

    points = [at(row) for row in rows]
    taken = []  # boxes (left, bottom, right, top) of the labels placed, in points
    order = sorted(rows, key=lambda row: row["placement"] != best)
    for row in order:
        is_best = row["placement"] == best
        text = f"best: {row['placement']}" if is_best else str(row["placement"])
        size_pt = 10 if is_best else 8.3
        w, h = 0.62 * size_pt * len(text), 1.2 * size_pt
        px, py = at(row)
        choice = None
        for scale in (1, 2, 3):
            for dx, dy in LABEL_PLACES:
                left = px + scale * dx - (w if dx < 0 else w / 2 if dx == 0 else 0)
                bottom = py + scale * dy
                box = (left, bottom, left + w, bottom + h)
                clear = all(box[2] < b[0] or box[0] > b[2] or box[3] < b[1] or box[1] > b[3]
                            for b in taken)
                clear = clear and all(not (box[0] - 4 < qx < box[2] + 4 and box[1] - 4 < qy < box[3] + 4)
                                      for qx, qy in points)
                if clear:
                    choice = (box, (left - px, bottom - py))
                    break
            if choice:
                break
        if choice is None:  # crowded: the first place
            left, bottom = px + 7, py + 4
            choice = ((left, bottom, left + w, bottom + h), (7, 4))
        taken.append(choice[0])
        ax.annotate(text, (row[x_name], row["uniformity"]), textcoords="offset points",
                    xytext=choice[1], ha="left", va="bottom", fontsize="medium" if is_best else "small",
                    fontweight="bold" if is_best else "normal")


def distance_words(distance, length=1.0):
    """A distance in tube radii, with units in mm beside: "6 (3 mm)"."""
    return f"{distance:.4g}" + ("" if length == 1.0 else f" ({distance * length:.3g} mm)")


def comparison_figure(run, report_run, own_scale=False, best=None, mapped=None):
    """All placements side by side, each map with the ranking region and
    contours at ±5 % and ±10 % of its region mean, on one shared scale or
    (own_scale) each normalised to its own region mean; beside them the
    uniformity against the mean flux (or deposition rate) with ±1 standard
    error, one point per placement, the best labelled. `report_run` is what
    report.read_run gives for the run, with the bound of a search under
    "bound" (draw_bound); `best` a placement number; `mapped` the numbers of
    the placements whose maps are drawn, in order (default: all); the panel
    shows every placement."""
    rows = report_run["rows"]
    region = report_run["region"]
    size, n = run.params["MapSize"], len(rows)
    half = size / 2 * run.length
    centres = report.cell_centres(run.params["MapCells"], size) * run.length
    by_number = {row["placement"]: row for row in rows}
    map_rows = rows if mapped is None else [by_number[k] for k in mapped]
    layout = comparison_layout(len(map_rows))
    fig = Figure(figsize=(3.5 * layout[1] + 6.2, 3.3 * layout[0] + 1.9), layout="constrained")
    maps_part, panel_part = fig.subfigures(1, 2, width_ratios=[3.5 * layout[1] + 0.8, 5.4])
    axes = maps_part.subplots(*layout, squeeze=False).ravel()

    shown = []
    for row in map_rows:
        maps = run.flux(row["placement"])
        flux = maps[1] if maps is not None else np.full((len(centres),) * 2, np.nan)
        mean = row["mean_flux"] * run.map_factor
        ratio = flux / mean if math.isfinite(mean) and mean > 0 else np.full(flux.shape, np.nan)
        shown.append((flux, ratio, mean))
    values = [ratio if own_scale else flux for flux, ratio, _ in shown]
    finite = [v[np.isfinite(v)] for v in values]
    top = max((float(f.max()) for f in finite if f.size), default=0.0)
    image = None
    for ax, row, (flux, ratio, mean), data in zip(axes, map_rows, shown, values):
        image = ax.imshow(np.ma.masked_invalid(data), origin="lower",
                          extent=(-half, half, -half, half), interpolation="nearest",
                          cmap="inferno", vmin=0, vmax=top if top > 0 else 1)
        ax.set_facecolor("lightgray")
        level_map = smoothed(ratio) if np.isfinite(ratio).any() else None
        if level_map is not None:
            low, high = float(level_map.min()), float(level_map.max())
            for level, style in CONTOURS:
                if low < level < high:  # a level the map does not reach has no line
                    ax.contour(centres, centres, level_map, levels=[level], colors="white",
                               linestyles=style, linewidths=0.9)
        draw_region(ax, [v * run.length for v in region])
        is_best = row["placement"] == best
        # Three short lines, so that neighbouring titles do not run into each other.
        ax.set_title(f"{'best: ' if is_best else ''}{row['placement']}: angle "
                     f"{row['PlacementAngle']:.4g}°, tilt {row['TiltAngle']:.4g}°\ndistance "
                     f"{distance_words(row['Distance'], run.length)}, uniformity\n"
                     f"{row['uniformity']:.3g} ± {row['uniformity_se']:.2g}", fontsize="small",
                     fontweight="bold" if is_best else "normal")
        if is_best:
            for spine in ax.spines.values():
                spine.set_edgecolor("lime")
                spine.set_linewidth(3)
        ax.tick_params(labelsize="x-small")
    for ax in axes[len(map_rows):]:
        ax.set_visible(False)
    if image is not None:
        label = (f"{run.map_label} / its region mean" if own_scale else run.map_label)
        maps_part.colorbar(image, ax=axes[:len(map_rows)].tolist(), label=label, shrink=0.85)
    maps_part.supxlabel(f"x on the substrate ({run.length_unit})", fontsize="small")
    maps_part.supylabel(f"y on the substrate ({run.length_unit})", fontsize="small")
    maps_part.suptitle("dashed green: ranking region; white contours: 3 × 3 smoothed map at "
                       "±5 % (solid) and ±10 % (dashed) of the region mean", fontsize="small")

    ax = panel_part.subplots()
    x_name, x_words, x_unit = "mean_flux", "mean flux", "coefficient"
    if rows and "deposition_rate" in rows[0] and math.isfinite(rows[0]["deposition_rate"]):
        x_name, x_words, x_unit = "deposition_rate", "mean deposition rate", units.DEPOSITION_UNIT
    elif rows and "flux_density" in rows[0]:
        x_name, x_words, x_unit = "flux_density", "mean flux density", units.FLUX_WORDS
    x_label = (f"{x_words} coefficient over the region" if x_unit == "coefficient"
               else f"{x_words} over the region ({x_unit})")
    drawn = [row for row in rows
             if math.isfinite(row[x_name]) and math.isfinite(row["uniformity"])]
    if not drawn:
        ax.text(0.5, 0.5, "no placement has a uniformity", ha="center", va="center",
                transform=ax.transAxes)
    for row in drawn:
        is_best = row["placement"] == best
        ax.errorbar(row[x_name], row["uniformity"], xerr=finite_or_none(row[x_name + "_se"]),
                    yerr=finite_or_none(row["uniformity_se"]), marker="*" if is_best else "o",
                    markersize=14 if is_best else 6, capsize=3,
                    color="tab:green" if is_best else "tab:blue")
    draw_bound(ax, report_run.get("bound") or {}, drawn, x_name, x_unit)
    ax.margins(x=0.15, y=0.1)
    ax.set_xlabel(x_label)
    ax.set_ylabel("uniformity over the region (0: uniform)")
    ax.set_ylim(bottom=0)
    # The panel spans about 5.4 inches of the figure's width and most of its height.
    label_points(ax, drawn, x_name, best, (5.4 * 72 * 0.8, fig.get_figheight() * 72 * 0.75))
    ax.grid(alpha=0.3)
    ax.set_title(f"uniformity against {x_words}, ± one standard error\n(best: the first of "
                 "the ranking, by default the most uniform)", fontsize="small")
    scale = "each normalised to its own region mean" if own_scale else "one shared scale"
    which = (f"All {n} placements" if len(map_rows) == n
             else f"The maps of the first {len(map_rows)} of {n} placements in the ranking")
    region_line = textwrap.fill(report.region_words(report_run), 150)
    fig.suptitle(f"{run.title()}\n{which}, {scale}. {region_line}\n{run.caption()}",
                 fontsize="medium")
    return fig


def figure_name(name, own_scale):
    """A figure's file name; own-scale maps under names of their own."""
    return name.replace(".png", "_own_scale.png") if own_scale else name


def run_figures(run, own_scale=False, region=None, best=None, report_run=None,
                comparison=True, placements=None):
    """(file name, figure) of every figure that the files of the run give, in
    the order in which they are written: the comparison of the placements
    first. `region` (X0, X1, Y0, Y1, default the whole map) is the ranking
    region drawn on the maps; `best` the placement the comparison labels
    (default: the most uniform); `report_run` what report.read_run gives for
    the run, read here when not given; `placements` the numbers of the
    placements whose maps and geometry are drawn (default: all)."""
    count = run.params["ConfigurationCount"]
    top = None if own_scale else run.shared_top()
    if count > 0 and all(run.flux(n) is not None for n in range(1, count + 1)):
        if report_run is None:
            report_run = report.read_run(run.outdir, region=region)
        if best is None:
            ordered, _ = report.ranking_verdict(report_run["rows"], "uniformity", run.tr)
            best = ordered[0]["placement"] if ordered else None
        if comparison:
            yield (figure_name("comparison.png", own_scale),
                   comparison_figure(run, report_run, own_scale, best))
        region = report_run["region"]
    drawn = range(1, count + 1) if placements is None else placements
    for n in drawn:
        if run.flux(n) is not None:
            yield (figure_name(f"substrate_map_Config{n}.png", own_scale),
                   run.substrate_map_figure(n, top, region))
        else:
            print(f"{PROGRAM}: note: {run.placement_file(n, 'Image_Config{n}.txt')} is missing",
                  file=sys.stderr)
    blocks = run.configuration_blocks()
    if blocks is not None:
        if len(blocks) != count:
            raise ResultError(f"{run.file(CONFIGURATION)}: {len(blocks)} blocks, "
                              f"the run has {count} configurations")
        for n in drawn:
            yield f"geometry_Config{n}.png", run.geometry_figure(n, blocks[n - 1])
    if os.path.exists(run.file(ANGULAR)):
        yield ("angular_distribution.png",
               run.angular_figure(read_table(run.file(ANGULAR), ANGULAR_HEADER)))
    if os.path.exists(run.file(PRESSURE)):
        table = read_table(run.file(PRESSURE), PRESSURE_HEADER)
        yield "plane_crossings.png", run.plane_crossings_figure(table)
        if has_profile(table):
            yield "pressure_profile.png", run.pressure_profile_figure(table)


def write_figure(fig, file_name):
    try:
        fig.savefig(file_name, dpi=DPI)
    except OSError as e:
        raise ResultError(f"{file_name}: cannot write: {e.strerror}") from None
    print(file_name, flush=True)


def plot_run(outdir, own_scale=False, region=None, centre=None, units_file=None):
    """Writes every figure that the files of the run in outdir give; returns
    the names of the written files."""
    run = Run(outdir, units_file)
    report_run = None
    if run.params["ConfigurationCount"] > 0 and os.path.exists(run.file("Image_Config1.txt")):
        report_run = report.read_run(outdir, region, centre, units_file)
    written = []
    for name, fig in run_figures(run, own_scale, report_run=report_run):
        write_figure(fig, run.file(name))
        written.append(run.file(name))
    return written


# ---------------------------------------------------------------- conventions

def substrate_frame(p, placement, tilt, distance, tube_length, exit_angle):
    """The substrate-frame position of the tube-frame point p, as the engine's
    transform computes it (angles in degrees)."""
    t1 = math.radians(exit_angle + placement)
    t2 = math.radians(tilt) + math.pi
    s1, c1, s2, c2 = math.sin(t1), math.cos(t1), math.sin(t2), math.cos(t2)
    qx, qy, qz = p[0], p[1], p[2] - tube_length
    rx, ry, rz = c1 * qx + s1 * qz, qy, c1 * qz - s1 * qx - distance
    return np.array([-(c2 * rx + s2 * rz), -ry, c2 * rz - s2 * rx])


def tube_frame(s, *placement):
    """The inverse: the tube-frame point whose substrate-frame position is s."""
    origin = substrate_frame((0, 0, 0), *placement)
    matrix = np.column_stack([substrate_frame(e, *placement) - origin for e in np.eye(3)])
    return np.linalg.solve(matrix, np.asarray(s, dtype=float) - origin)


def conventions_figure():
    """Side view of the tube frame (x to the right, z up, y into the page)
    with one example of each angle, drawn with the engine's transform, and the
    sense in which a positive value turns."""
    L, alpha, zh, beta = 4.0, 20.0, 1.6, 30.0
    placement, tilt, distance, map_size = 25.0, 20.0, 3.2, 3.0
    frame = (placement, tilt, distance, L, alpha)
    ta = math.tan(math.radians(alpha))
    fig = Figure(figsize=(8.5, 9), layout="constrained")
    ax = fig.subplots()
    ax.plot([1, 1], [0, L + ta], color="black", linewidth=2.2, label="tube wall (radius 1)")
    ax.plot([-1, -1], [0, L - ta], color="black", linewidth=2.2)
    ax.plot([-1, 1], [L - ta, L + ta], color="tab:red", linewidth=2.4, label="exit face")
    ax.plot([-1, 1], [0, 0], color="gray", linestyle=":", label="inlet (z = 0)")
    ax.plot([0, 0], [-0.3, L + 4.8], color="gray", linestyle="-.", linewidth=1,
            label="tube axis (z)")
    # ExitAngle: from the plane across the axis to the exit face.
    ax.plot([0, 1.5], [L, L], color="tab:red", linewidth=0.8, linestyle="--")
    ax.add_patch(Arc((0, L), 2.2, 2.2, theta1=0, theta2=alpha, color="tab:red"))
    ax.text(1.2, L + 0.25, f"ExitAngle = +{alpha:g}°\n(the face rises toward +x)",
            color="tab:red", fontsize="small", va="bottom")
    # The exit normal and the line to the substrate centre: PlacementAngle.
    normal = np.array([-math.sin(math.radians(alpha)), math.cos(math.radians(alpha))])
    ax.plot([0, 4.2 * normal[0]], [L, L + 4.2 * normal[1]], color="tab:red", linewidth=0.8,
            linestyle="--", label="exit normal")
    centre = tube_frame((0, 0, 0), *frame)
    ax.plot([0, centre[0]], [L, centre[2]], color="tab:purple", linewidth=1, linestyle="--",
            label="exit centre to substrate centre (Distance)")
    a0 = 90 + alpha
    ax.add_patch(Arc((0, L), 5.0, 5.0, theta1=a0, theta2=a0 + placement, color="tab:purple"))
    ax.text(-2.9, L + 2.1, f"PlacementAngle = +{placement:g}°\n(measured from the exit\n"
            "normal, toward −x)", color="tab:purple", fontsize="small", ha="right")
    # The substrate, untilted and tilted, with the direction of its map's x axis.
    untilted = (placement, 0.0, distance, L, alpha)
    for f, style, label in ((untilted, dict(color="tab:purple", linewidth=1, linestyle=":"),
                             "substrate with TiltAngle 0"),
                            (frame, dict(color="tab:purple", linewidth=4,
                                         solid_capstyle="butt"), "substrate (map)")):
        ends = np.array([tube_frame((x, 0, 0), *f) for x in (-map_size / 2, map_size / 2)])
        ax.plot(ends[:, 0], ends[:, 2], label=label, **style)
    start, end = tube_frame((0.3, 0, 0.35), *frame), tube_frame((1.5, 0, 0.35), *frame)
    ax.add_patch(FancyArrowPatch((start[0], start[2]), (end[0], end[2]), arrowstyle="-|>",
                                 mutation_scale=14, color="tab:purple"))
    ax.text(end[0] + 0.15, end[2] - 0.2, "x of the map", color="tab:purple", fontsize="small")
    # The tilt arc, from the untilted to the tilted substrate, about its centre.
    ref = tube_frame((1, 0, 0), *untilted) - centre
    turned = tube_frame((1, 0, 0), *frame) - centre
    a_ref = math.degrees(math.atan2(ref[2], ref[0]))
    a_turned = math.degrees(math.atan2(turned[2], turned[0]))
    low, high = sorted((a_ref, a_turned))
    ax.add_patch(Arc((centre[0], centre[2]), 2.4, 2.4, theta1=low, theta2=high,
                     color="tab:purple"))
    turn = "clockwise" if a_turned < a_ref else "anticlockwise"
    ax.text(centre[0] - 2.4, centre[2] + 0.9, f"TiltAngle = +{tilt:g}°\n(turns the substrate "
            f"\nabout its centre, {turn}\nin this view)", color="tab:purple",
            fontsize="small", ha="left")
    # HoleAngle: from the x axis toward +z, on the wall at x > 0.
    tb = math.tan(math.radians(beta))
    ax.plot([0, 2.2], [zh, zh + 2.2 * tb], color="tab:green", linestyle="-.",
            label="hole axis (the hole is in the wall at x > 0)")
    ax.plot([0, 2.2], [zh, zh], color="tab:green", linewidth=0.8, linestyle="--")
    ax.add_patch(Arc((0, zh), 3.4, 3.4, theta1=0, theta2=beta, color="tab:green"))
    ax.text(1.8, zh - 0.55, f"HoleAngle = +{beta:g}°\n(toward +z)", color="tab:green",
            fontsize="small")
    ax.set_aspect("equal")
    ax.set_xlim(-5.5, 5.0)
    ax.set_ylim(-0.8, L + 6.2)
    ax.set_xlabel("x (tube radii)")
    ax.set_ylabel("z along the tube (tube radii)")
    ax.grid(alpha=0.25)
    ax.legend(loc="lower left", fontsize="x-small")
    ax.set_title("Angle conventions: the tube frame seen from −y (y points into the page);\n"
                 "every angle drawn positive. On the map, y runs opposite to the tube's y.",
                 fontsize="medium")
    return fig


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Draws the results of the tubeflow run in DIR as PNG files in the same "
                    "directory and prints the name of each: first comparison.png, all "
                    "placements side by side.",
        epilog="The substrate maps share one colour scale from 0 unless --own-scale is given.")
    report.add_run_argument(parser)
    report.add_region_options(parser, "the ranking region drawn on the maps and used by the "
                                      "comparison, in tube radii", auto=True)
    parser.add_argument("--own-scale", action="store_true",
                        help="give each substrate map a colour scale of its own, and normalise "
                             "each map of the comparison to its own region mean; written as "
                             "*_own_scale.png")
    parser.add_argument("--units", metavar="FILE",
                        help="the tube's radius, the gas and its inlet flow (see doc/units.md): "
                             "maps in molecules/cm²/s")
    parser.add_argument("--conventions", metavar="FILE.png",
                        help="draw the angle conventions of the parameter file into FILE.png "
                             "instead")
    cli.add_version(parser)
    args = parser.parse_args(cli.joined_values(argv, ("--region",)))
    if args.conventions is not None and args.directory is not None:
        parser.error("--conventions FILE.png is drawn alone, without DIR")
    return args


def main(argv):
    args = arguments(argv[1:])
    try:
        if args.conventions is not None:
            write_figure(conventions_figure(), args.conventions)
        else:
            plot_run(report.result_directory(args.directory), args.own_scale, args.region,
                     args.centre, args.units)
    except (ResultError, report.ReportError, units.UnitsError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    return 0
