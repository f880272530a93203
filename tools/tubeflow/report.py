"""The report of a finished run, and the command tubeflow-report DIR: one table row per substrate placement of a finished run.

Reads the result files in DIR, prints the tube's coefficients and a table of
the placements (also written as DIR/summary.csv), ranks the placements and
says whether the run holds enough molecules to rank them. With --html it also
writes DIR/report.html, one self-contained page with the tables and the
figures of tubeflow-plot.

Every value is computed from the counts in the files; see HEADER below for
the definitions, which the report prints with the table.
"""

import argparse
import base64
import csv
import html
import io
import math
import os
import sys

import numpy as np

from . import cli
from .results import (SUMMARY, ResultError, cell_centres, check_result_directory, read_export,
                      read_image, read_summary, read_tube_counters)

PROGRAM = "tubeflow-report"
SUMMARY_CSV = "summary.csv"
REPORT_HTML = "report.html"

# The uniformity's standard error comes from this many resamplings of the
# region's counts, drawn with a fixed seed so that a report is reproducible.
RESAMPLINGS = 200
RESAMPLING_SEED = 20240601

# Two ranked placements are told apart when their difference is at least
# this many times its standard error.
SEPARATION = 2.0

# What each column of the table and of summary.csv holds, in this order.
COLUMNS = (
    ("placement", "placement number N of the result files"),
    ("PlacementAngle", "degrees"),
    ("TiltAngle", "degrees"),
    ("Distance", "tube radii"),
    ("landed", "molecules that landed on the map: TR - LIS - LOS"),
    ("LIS", "fraction of the transmitted molecules that never reach the substrate plane"),
    ("LIS_se", "its standard error"),
    ("LOS", "fraction that reach the plane outside the map"),
    ("LOS_se", "its standard error"),
    ("DB", "fraction that would desorb back into the tube from the substrate"),
    ("DB_se", "its standard error"),
    ("region_cells", "map cells whose centres lie in the region"),
    ("mean_flux", "mean flux coefficient over the region"),
    ("mean_flux_se", "its standard error"),
    ("peak_flux", "largest flux coefficient of the map smoothed over 3 x 3 cells, "
                  "over the cells of the region"),
    ("peak_flux_se", "its standard error"),
    ("peak_x", "x of the centre of that cell"),
    ("peak_y", "y of the centre of that cell"),
    ("uniformity", "coefficient of variation of the flux coefficient over the region, "
                   "with the part due to counting noise taken out (0: uniform)"),
    ("uniformity_se", "its standard error"),
)
COLUMN_NAMES = tuple(name for name, _ in COLUMNS)

HEADER = """\
Flux coefficient of a cell: C / TR * (MapCells / MapSize)^2 * pi, the count C
of the cell per transmitted molecule and per cell area, relative to the mean
flux density through the exit (area pi); the FluxCoeff of the profile files.
Standard errors are those of counts out of TR transmitted molecules
(binomial: the variance of a count C is C (1 - C/TR)).
Region: the cells whose centres lie in it (x from X0 to X1, y from Y0 to Y1,
edges included).
Mean: over the region's cells. Peak: each cell of the region averaged with its
neighbours of a 3 x 3 block that lie on the map (fewer at the map's edge), the
largest of these averages; its error is that of the block's count (the
largest of many noisy averages lies above the true peak, by up to about
that error where the map is flat near its peak).
Uniformity: the coefficient of variation of the counts over the region, with
the part due to counting noise taken out: sqrt((s^2 - m) / (1 - 1/TR)) / m,
where m is the mean count and s^2 the variance of the counts over the region;
counting alone gives an expected s^2 of m, so a map that is uniform within its
noise reads 0. Its error is the spread of the uniformity over {resamplings}
Poisson resamplings of the region's counts about their noise-free spread."""


class ReportError(Exception):
    """A bad option value: one line for the user."""


# ---------------------------------------------------------------- numbers

def proportion(count, total):
    """The fraction count/total and its standard error over total trials."""
    if not total > 0:
        return math.nan, math.nan
    p = count / total
    return p, math.sqrt(max(p - p * p, 0.0) / total)


def region_cells(region, map_cells, map_size):
    """Boolean mask of the cells whose centres lie in region (X0, X1, Y0, Y1)."""
    x0, x1, y0, y1 = region
    centres = cell_centres(map_cells, map_size)
    in_x = (centres >= x0) & (centres <= x1)
    in_y = (centres >= y0) & (centres <= y1)
    return np.outer(in_y, in_x)  # rows follow y, columns x


def block_sums(counts):
    """Sum of each cell's 3 x 3 block (cells off the map left out) and the
    number of cells in the block."""
    padded = np.pad(counts.astype(float), 1)
    ones = np.pad(np.ones(counts.shape), 1)
    rows, columns = counts.shape
    total = np.zeros(counts.shape)
    cells = np.zeros(counts.shape)
    for dr in (0, 1, 2):
        for dc in (0, 1, 2):
            total += padded[dr:dr + rows, dc:dc + columns]
            cells += ones[dr:dr + rows, dc:dc + columns]
    return total, cells


def noise_free_cv(counts, tr):
    """Coefficient of variation of counts (last axis: the region's cells) with
    the variance that counting alone gives taken out; 0 where that leaves
    nothing, nan for a region without counts."""
    m = counts.mean(axis=-1)
    s2 = counts.var(axis=-1, ddof=1) if counts.shape[-1] > 1 else np.zeros_like(m)
    spread = np.maximum(s2 - m, 0.0) / (1 - 1 / tr)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(m > 0, np.sqrt(spread) / m, np.nan)


def uniformity(values, tr):
    """The uniformity of the region's counts and its standard error: the
    spread over Poisson resamplings of counts whose means keep each cell's
    pattern but shrink its spread about the mean to the noise-free one."""
    if values.size < 2:
        return math.nan, math.nan  # no spread in one cell
    u = float(noise_free_cv(values, tr))
    if not math.isfinite(u):
        return u, math.nan
    m = values.mean()
    s2 = values.var(ddof=1)
    shrink = math.sqrt(max(s2 - m, 0.0) / s2) if s2 > 0 else 0.0
    means = m + (values - m) * shrink
    rng = np.random.default_rng(RESAMPLING_SEED)
    resampled = np.empty(RESAMPLINGS)
    chunk = max(1, int(4e6 // values.size))  # a bounded number of draws at a time
    for start in range(0, RESAMPLINGS, chunk):
        n = min(chunk, RESAMPLINGS - start)
        draws = rng.poisson(means, size=(n, values.size)).astype(float)
        resampled[start:start + n] = noise_free_cv(draws, tr)
    return u, float(np.nanstd(resampled, ddof=1))


def placement_row(n, configuration, counts, counters, tr, region, map_cells, map_size):
    """One row of the table: the placement, its substrate fractions and the
    region's flux values."""
    scale = (map_cells / map_size) * (map_cells / map_size) * math.pi / tr if tr > 0 else math.nan
    mask = region_cells(region, map_cells, map_size)
    values = counts[mask].astype(float)
    row = {"placement": n, "PlacementAngle": configuration["PlacementAngle"],
           "TiltAngle": configuration["TiltAngle"], "Distance": configuration["Distance"],
           "landed": int(counts.sum()), "region_cells": int(mask.sum())}
    for name in ("LIS", "LOS", "DB"):
        row[name], row[name + "_se"] = proportion(counters[name], tr)

    # Mean over the region: its total count is one binomial count out of TR.
    total = values.sum()
    row["mean_flux"] = scale * total / values.size
    row["mean_flux_se"] = scale * math.sqrt(max(total * (1 - total / tr), 0.0)) / values.size

    block, cells = block_sums(counts)
    smoothed = np.where(mask, block / cells, -np.inf)
    r, c = np.unravel_index(np.argmax(smoothed), smoothed.shape)
    b, k = block[r, c], cells[r, c]
    row["peak_flux"] = scale * b / k
    row["peak_flux_se"] = scale * math.sqrt(max(b * (1 - b / tr), 0.0)) / k
    centres = cell_centres(map_cells, map_size)
    row["peak_x"], row["peak_y"] = float(centres[c]), float(centres[r])

    row["uniformity"], row["uniformity_se"] = uniformity(values, tr)
    return row


RANKINGS = {
    # name: (column, larger first, words)
    "uniformity": ("uniformity", False, "most uniform first"),
    "mean": ("mean_flux", True, "largest mean flux coefficient first"),
    "peak": ("peak_flux", True, "largest peak flux coefficient first"),
}


def ranking_verdict(rows, rank, tr):
    """The placements in ranked order and the lines that say whether the run
    tells each neighbouring pair apart, and if not roughly how many
    transmitted molecules would."""
    column, larger_first, words = RANKINGS[rank]
    known = [r for r in rows if math.isfinite(r[column])]
    ordered = sorted(known, key=lambda r: r[column], reverse=larger_first)
    lines = [f"Ranked by {rank} ({words}): "
             + ", ".join(str(r["placement"]) for r in ordered)]
    if len(ordered) < 2:
        return ordered, lines
    worst = 1.0
    unresolved = []
    for a, b in zip(ordered, ordered[1:]):
        difference = abs(a[column] - b[column])
        error = math.hypot(a[column + "_se"], b[column + "_se"])
        if not math.isfinite(error):
            unresolved.append((a, b, difference, error, math.inf))
            worst = math.inf
        elif difference < SEPARATION * error:
            # Errors fall as 1/sqrt(TR): this many times more molecules make
            # the difference SEPARATION errors wide.
            factor = (SEPARATION * error / difference) ** 2 if difference > 0 else math.inf
            unresolved.append((a, b, difference, error, factor))
            worst = max(worst, factor)
    if not unresolved:
        lines.append(f"Every neighbouring pair differs by at least {SEPARATION:g} standard "
                     "errors: the run holds enough molecules for this ranking.")
        return ordered, lines
    for a, b, difference, error, factor in unresolved:
        more = ("they do not differ at all" if factor == math.inf
                else f"about {significant(tr * factor)} transmitted molecules would tell them apart")
        lines.append(f"Placements {a['placement']} and {b['placement']} differ by "
                     f"{difference:.3g} with a standard error of {error:.3g}: {more}.")
    if math.isfinite(worst):
        lines.append(f"More molecules are needed: about {significant(tr * worst)} transmitted "
                     f"in all (this run has {significant(tr)}), that is TargetTransmitted "
                     f"about {significant(tr * worst - tr)} more in a continued run.")
    else:
        lines.append("More molecules are needed, but some of these placements may not differ "
                     "at all (equal values or no error): check them by eye.")
    return ordered, lines


def significant(value):
    """A count rounded to two significant digits, written in full."""
    if not math.isfinite(value) or value < 100:
        return f"{value:.2g}"
    return f"{int(float(f'{value:.2g}')):,}".replace(",", " ")


# ---------------------------------------------------------------- tube

def tube_lines(counters):
    """The tube's coefficients in plain words, with their standard errors."""
    value = {name: counters[name][0] for name in counters}
    molnum, tr = value["MolNum"], value["TR"]
    lines = [f"Molecules computed: {counters['MolNum'][1]}, transmitted: {counters['TR'][1]}"]
    for words, name, total in (("transmission coefficient", "TR", molnum),
                               ("transmission through the hole", "TRH", molnum),
                               ("backscatter coefficient", "BS", molnum),
                               ("uptake coefficient", "UT", molnum),
                               ("transmitted, last event a gas collision", "TR_LMC", tr),
                               ("transmitted, last event a wall collision", "TR_LTC", tr),
                               ("transmitted straight from the inlet", "TR_DFT", tr)):
        p, se = proportion(value[name], total)
        lines.append(f"  {words} ({name}): {p:.6g} ± {se:.3g}")
    if molnum > 0:
        lines.append(f"  mean wall collisions per molecule: {value['TC'] / molnum:.6g}")
        lines.append(f"  mean gas collisions per molecule: {value['MC'] / molnum:.6g}")
    return lines


# ---------------------------------------------------------------- output

def cell_text(name, value, digits=8):
    """A value as the table (4 digits, errors 2) or summary.csv (8) shows it."""
    if name in ("placement", "landed", "region_cells"):
        return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return "nan"
    if name in ("PlacementAngle", "TiltAngle", "Distance"):
        return f"{value:g}"
    return f"{value:.{digits}g}"


# The columns of the printed and the HTML table; each error joins its value.
SHOWN = (("placement", "N"), ("PlacementAngle", "angle"), ("TiltAngle", "tilt"),
         ("Distance", "distance"), ("landed", "landed"), ("LIS", "LIS"), ("LOS", "LOS"),
         ("DB", "DB"), ("mean_flux", "mean flux"), ("peak_flux", "peak flux"),
         ("uniformity", "uniformity"))


def shown_cells(row):
    """The texts of one placement in the columns of SHOWN."""
    cells = []
    for name, _ in SHOWN:
        text = cell_text(name, row[name], 4)
        if name + "_se" in row:
            text += " ± " + cell_text(name + "_se", row[name + "_se"], 2)
        cells.append(text)
    return cells


def table_lines(rows):
    table = [[title for _, title in SHOWN]] + [shown_cells(r) for r in rows]
    widths = [max(len(line[j]) for line in table) for j in range(len(SHOWN))]
    return ["  ".join(text.rjust(w) for text, w in zip(line, widths)) for line in table]


def write_csv(file_name, rows, extra=()):
    """summary.csv: one row per placement; `extra` names leading columns
    that each row also holds (a sweep's swept values)."""
    names = list(extra) + list(COLUMN_NAMES)
    with open(file_name, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(names)
        for r in rows:
            writer.writerow([cell_text(name, r[name]) if name in COLUMN_NAMES else r[name]
                             for name in names])


def html_report(run_dir, title, region_text, tube, rows, verdict):
    """One self-contained page: the tables, the definitions and every figure
    of tubeflow-plot, embedded as PNG data."""
    from . import plot
    figures = []
    for name, fig in plot.run_figures(plot.Run(run_dir)):
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=plot.DPI)
        figures.append((name, base64.b64encode(buffer.getvalue()).decode("ascii")))
    e = html.escape
    head = "".join(f'<th data-column="{e(name)}">{e(title)}</th>' for name, title in SHOWN)
    body = "".join("<tr>" + "".join(f"<td>{e(text)}</td>" for text in shown_cells(r))
                   + "</tr>\n" for r in rows)
    legend = "".join(f"<li><b>{e(n)}</b>: {e(w)}</li>" for n, w in COLUMNS)
    images = "".join(f'<figure><img alt="{e(n)}" src="data:image/png;base64,{data}">'
                     f"<figcaption>{e(n)}</figcaption></figure>\n" for n, data in figures)
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{e(title)}</title>
<style>
body {{ font-family: sans-serif; margin: 2em; color: #222; }}
table {{ border-collapse: collapse; font-size: 0.9em; }}
th, td {{ border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: right; }}
th {{ background: #eee; }}
pre {{ background: #f6f6f6; padding: 0.8em; white-space: pre-wrap; }}
img {{ max-width: 100%; border: 1px solid #ddd; }}
figure {{ margin: 1em 0; }}
</style></head>
<body>
<h1>{e(title)}</h1>
<h2>Tube</h2>
<pre id="tube">{e(chr(10).join(tube))}</pre>
<h2>Placements</h2>
<p id="region">{e(region_text)}</p>
<div style="overflow-x: auto"><table id="placements">
<thead><tr>{head}</tr></thead>
<tbody>
{body}</tbody></table></div>
<p>The same values with more digits, and the peak's position, are in {SUMMARY_CSV}.</p>
<h2>Ranking</h2>
<pre id="verdict">{e(chr(10).join(verdict))}</pre>
<h2>Columns</h2>
<ul>{legend}</ul>
<pre>{e(HEADER.format(resamplings=RESAMPLINGS))}</pre>
<h2>Figures</h2>
{images}</body></html>
"""


# ---------------------------------------------------------------- the run

def map_region(region, centre, map_size):
    """(X0, X1, Y0, Y1) from --region or --centre; the whole map by default."""
    if centre is not None:
        return (-centre / 2, centre / 2, -centre / 2, centre / 2)
    if region is not None:
        return region
    return (-map_size / 2, map_size / 2, -map_size / 2, map_size / 2)


def read_run(run_dir, region=None, centre=None):
    """The run's summary, tube counters and one row per placement."""
    check_result_directory(run_dir)
    path, comment, params = read_summary(os.path.join(run_dir, SUMMARY))
    counters = read_tube_counters(run_dir)
    tr = counters["TR"][0]
    cells, size = params["MapCells"], params["MapSize"]
    bounds = map_region(region, centre, size)
    rows = []
    for n, configuration in enumerate(params["Configurations"], start=1):
        counts = read_image(os.path.join(run_dir, f"Image_Config{n}.txt"), cells)
        placement = read_export(os.path.join(run_dir, f"Statistics_export_Config{n}.txt"))
        placement = {name: placement[name][0] for name in ("LIS", "LOS", "DB")}
        if n == 1 and not region_cells(bounds, cells, size).any():
            raise ReportError(f"the region x {bounds[0]:g} to {bounds[1]:g}, y {bounds[2]:g} "
                              f"to {bounds[3]:g} holds no cell centre of the map (MapSize "
                              f"{size:g}, MapCells {cells})")
        rows.append(placement_row(n, configuration, counts, placement, tr, bounds, cells, size))
    return {"path": path, "comment": comment, "params": params, "counters": counters,
            "tr": tr, "region": bounds, "rows": rows}


def region_words(bounds, rows):
    cells = rows[0]["region_cells"] if rows else 0
    return (f"Region: x from {bounds[0]:g} to {bounds[1]:g}, y from {bounds[2]:g} to "
            f"{bounds[3]:g} (tube radii), {cells} map cells.")


def parse_region(text):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(map(math.isfinite, values)):
        raise argparse.ArgumentTypeError(f"'{text}' is not X0,X1,Y0,Y1 (four numbers)")
    x0, x1, y0, y1 = values
    if x0 > x1 or y0 > y1:
        raise argparse.ArgumentTypeError(f"'{text}': X0 must not exceed X1, nor Y0 Y1")
    return tuple(values)


def parse_side(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive side length")
    return value


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Prints one table row per substrate placement of the tubeflow run in "
                    "DIR and writes it as DIR/summary.csv.",
        epilog=HEADER.format(resamplings=RESAMPLINGS))
    parser.add_argument("directory", metavar="DIR", help="the run's output directory")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--region", type=parse_region, metavar="X0,X1,Y0,Y1",
                       help="the region of the map, in tube radii (default: the whole map)")
    where.add_argument("--centre", type=parse_side, metavar="SIDE",
                       help="a centred square region of this side")
    parser.add_argument("--rank", choices=sorted(RANKINGS), default="uniformity",
                        help="the column that ranks the placements (default: uniformity)")
    parser.add_argument("--html", action="store_true",
                        help=f"also write DIR/{REPORT_HTML} with the figures")
    cli.add_version(parser)
    return parser.parse_args(cli.joined_values(argv, ("--region",)))


def main(argv):
    args = arguments(argv[1:])
    try:
        run = read_run(args.directory, args.region, args.centre)
        rows, tr = run["rows"], run["tr"]
        tube = tube_lines(run["counters"])
        region_text = region_words(run["region"], rows)
        _, verdict = ranking_verdict(rows, args.rank, tr)
        comment = f" — {run['comment']}" if run["comment"] else ""
        title = f"{run['path']}{comment}"
        print(title)
        print()
        print("\n".join(tube))
        print()
        if rows:
            print(region_text)
            print("\n".join(table_lines(rows)))
            print()
            print("\n".join(verdict))
            print()
            print(HEADER.format(resamplings=RESAMPLINGS))
        else:
            print("The run has no substrate placements.")
        try:
            csv_name = os.path.join(args.directory, SUMMARY_CSV)
            write_csv(csv_name, rows)
            written = [csv_name]
            if args.html:
                html_name = os.path.join(args.directory, REPORT_HTML)
                page = html_report(args.directory, title, region_text, tube, rows, verdict)
                with open(html_name, "w", encoding="utf-8") as f:
                    f.write(page)
                written.append(html_name)
        except OSError as e:
            raise ResultError(f"{e.filename}: cannot write: {e.strerror}") from None
        print()
        for name in written:
            print(f"Written: {name}")
    except (ResultError, ReportError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    return 0

