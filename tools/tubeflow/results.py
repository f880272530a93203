"""Readers of the result files that tubeflow writes into an output directory,
shared by the report, the figures and the sweeps.

Every reader raises ResultError with the file name (and the line, where one is
at fault) when a file is missing or does not read as the writer lays it out.
Counts are read as the writers print them: whole numbers in full, or rounded
to six significant digits in exponent form (1.23457e+06). With rotated copies
(tubeflow --copies K) the substrate counts are sums of weights 1/K, written
exactly as decimals (434.5, 0.04296875), and every reader takes them; the
second moments of those weights are in Squares_ConfigN.txt (read_squares)."""

import math
import os
import stat
import subprocess
from typing import NamedTuple

import numpy as np

from . import cli, table

SUMMARY = "Simulation_Summary.txt"
TUBE_STATISTICS = "Statistics_Tube.txt"
ANGULAR = "AngularDistributionHistogram.txt"
PRESSURE = "PressureDistribution.txt"
CONFIGURATION = "Configuration.txt"
EXPORT_MARKER = "Statistics_export_Config1.txt"

SQUARES_HEADING = "SUMS OF SQUARED WEIGHTS PER MOLECULE"


class WeightedTally(NamedTuple):
    """A tally whose counts are sums of copy weights, kept with the sums of
    their squares (NAME2) and, for a placement's where copies walk, of their
    products with the weight in TR (NAME_TR)."""
    name: str
    tube: bool = False      # an end of the tube, not a placement's tally
    own_sums: bool = True   # False: its sums are those of its map cells (the angular window, the region)
    region: bool = False    # held over the criterion region only, its cells after its square
    appended: bool = False  # its product with TR was appended to the first layout of Squares_Tube.txt


# The weighted tallies in the engine's order (forEachWeightedPart in
# results/tallies.h; a test keeps the two the same): the lines of the
# squares files follow from it.
WEIGHTED_TALLIES = (
    WeightedTally("TR", tube=True), WeightedTally("TRH", tube=True), WeightedTally("BS", tube=True),
    WeightedTally("UT", tube=True), WeightedTally("LIS"), WeightedTally("LOS"), WeightedTally("DB", appended=True),
    WeightedTally("W", own_sums=False), WeightedTally("R", own_sums=False, region=True),
)
PLACEMENT_TALLIES = tuple(t for t in WEIGHTED_TALLIES if not t.tube)
# The placement's counters with sums of their own (LIS, LOS, DB).
PLACEMENT_COUNTERS = tuple(t.name for t in PLACEMENT_TALLIES if t.own_sums)
# The second moments of line 2 of Squares_ConfigN.txt that every file
# holds, in their order (those of the region only where the file holds it).
SQUARE_SUMS = tuple(t.name + "2" for t in PLACEMENT_TALLIES if not t.region)


def square_fields(region):
    """The names of the fields of line 2 of Squares_ConfigN.txt, with the
    region's (`region`) or without: each square, a region's followed by its
    four cells (None)."""
    names = []
    for t in PLACEMENT_TALLIES:
        if t.region and not region:
            continue
        names += [t.name + "2"] + ([None] * 4 if t.region else [])
    return names


def product_fields(region, appended):
    """The names of the fields of a placement's line of Squares_Tube.txt:
    the products with TR, the region's where the set holds it, and last
    those appended to the first layout where the file has them."""
    first = [t.name + "_TR" for t in PLACEMENT_TALLIES if not t.appended and (region or not t.region)]
    return first + ([t.name + "_TR" for t in PLACEMENT_TALLIES if t.appended] if appended else [])


PROFILE_HEADER = "Position Counts CountsCoeff Sterr SterrRel FluxCoeff"
ANGULAR_HEADER = ("Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC "
                  "ZenithDFT AzimuthDFT ZenithAll AzimuthAll")
PRESSURE_HEADER = ("Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm "
                   "MFPsectionCount TubeCollCounter CollisionCounter")

# The tube's counters, in the order of Statistics_Tube.txt and of the export
# file's fields 1 to 6 and 10 to 12.
TUBE_COUNTERS = ("TR", "TRH", "BS", "UT", "TC", "MC", "MolNum", "TR_LMC", "TR_LTC", "TR_DFT")
# Field of each counter on line 2 of Statistics_export_ConfigN.txt, from 0.
EXPORT_FIELDS = {"TR": 0, "TRH": 1, "BS": 2, "UT": 3, "TC": 4, "MC": 5, "MolNum": 6,
                 "LIS": 7, "LOS": 8, "TR_LMC": 9, "TR_LTC": 10, "TR_DFT": 11, "DB": 12}

# Files whose presence shows that a run has finished (the summary and the
# progress file are written at the start of a run).
RESULT_FILE_PREFIXES = ("Image_Config", "Profiles_Config", "Statistics_export_Config",
                        "Statistics_Substrate_Config")
RESULT_FILES = (TUBE_STATISTICS, ANGULAR, PRESSURE, CONFIGURATION)

# Separator line of Configuration.txt and the sizes of its two kinds of parts.
SEPARATOR = "%  %  %"
TUBE_PART_POINTS = 16
HOLE_PART_POINTS = 19


class ResultError(Exception):
    """A result file is missing or does not read as the writer lays it out."""


# The longest field the result files hold (a sum of squared copy weights
# written exactly: 12 digits, a point and 40 decimals), with room to spare.
MAX_FIELD_LENGTH = 64
# The most a result file of a set takes but a map's and the run log's, which
# say their own bound: every other file holds a few hundred short lines.
LARGEST_FILE = 1 << 26
# The run log: at most a million lines of 12 short fields.
LARGEST_RUN_LOG = 1000001 * 1026


def field_bound(lines, fields):
    """The most bytes a file of a heading and `lines` lines of `fields`
    fields can hold."""
    return 1024 + lines * (fields * (MAX_FIELD_LENGTH + 1) + 2)


def _kind_other_than_file(mode):
    for test, kind in ((stat.S_ISFIFO, "a named pipe (FIFO)"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a directory")):
        if test(mode):
            return kind
    return "not a file"


def read_lines(file_name, largest=LARGEST_FILE):
    """The lines of a result file without their line ends. The file is
    opened without waiting and must be a regular file of at most `largest`
    bytes: a named pipe at the name would hold the tool for ever, a file of
    NUL bytes that a power loss left would take all memory."""
    try:
        fd = os.open(file_name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ResultError(f"{file_name}: no such file") from None
    except OSError as e:
        raise ResultError(f"{file_name}: {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise ResultError(f"{file_name}: {_kind_other_than_file(mode)}, not a regular file")
        size = os.fstat(fd).st_size
        if size > largest:
            raise ResultError(f"{file_name}: {size} bytes, more than the {largest} it can hold "
                              "(it is damaged)")
        try:
            data = f.read(largest + 1)
        except OSError as e:
            raise ResultError(f"{file_name}: {e.strerror}") from None
    if len(data) > largest:
        raise ResultError(f"{file_name}: more than the {largest} bytes it can hold (it is damaged)")
    try:
        text = data.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        raise ResultError(f"{file_name}: not a text file") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the line end of the last line
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def to_number(text, file_name, line_number):
    """A number as the writers print it; "nan", "-nan" and "inf" included."""
    try:
        return float(text)
    except ValueError:
        raise ResultError(f"{file_name}: line {line_number}: "
                          f"'{text}' is not a number") from None


def value_after(lines, key, file_name):
    """The text after the first line that starts with `key`, and the line's number."""
    for number, line in enumerate(lines, start=1):
        if line.startswith(key):
            return line[len(key):], number
    raise ResultError(f"{file_name}: no line '{key.strip()}'")


def read_summary(file_name):
    """Path, comment and the run values of Simulation_Summary.txt."""
    lines = read_lines(file_name)
    path, _ = value_after(lines, "Path: ", file_name)
    comment, start = value_after(lines, "Comment: ", file_name)
    start += 1  # an empty line, then the name and value lines
    pairs = lines[start:]
    if len(pairs) % 2 != 0:
        raise ResultError(f"{file_name}: line {start + len(pairs)}: "
                          "a parameter name without its value")
    values = [to_number(pairs[k + 1], file_name, start + k + 2)
              for k in range(0, len(pairs), 2)]
    try:
        params = table.typed_values(values)
    except ValueError as e:
        raise ResultError(f"{file_name}: {e}") from None
    return path, comment, params


def read_export(file_name):
    """The 13 counters of line 2 of an export file, by name, with their texts."""
    lines = read_lines(file_name)
    fields = lines[1].split(" ") if len(lines) > 1 else []
    if len(fields) != len(EXPORT_FIELDS):
        raise ResultError(f"{file_name}: line 2: {len(fields)} fields, "
                          f"expected {len(EXPORT_FIELDS)}")
    return {name: (to_number(fields[j], file_name, 2), fields[j])
            for name, j in EXPORT_FIELDS.items()}


def read_tube_counters(outdir):
    """The tube's counters by name, each as (number, text as written): from
    the export file of configuration 1 where there is one, otherwise from
    Statistics_Tube.txt (a run without substrate placements)."""
    export = os.path.join(outdir, EXPORT_MARKER)
    if os.path.exists(export):
        counters = read_export(export)
        return {name: counters[name] for name in TUBE_COUNTERS}
    tube = os.path.join(outdir, TUBE_STATISTICS)
    if not os.path.exists(tube):
        raise ResultError(f"{tube}: no such file (it gives the count of transmitted molecules)")
    lines = read_lines(tube)
    counters = {}
    for name in TUBE_COUNTERS:
        text, number = value_after(lines, name + ": ", tube)
        counters[name] = (to_number(text, tube, number), text.strip())
    return counters


def read_counts(outdir):
    """The texts of TR and MolNum, and TR as a number."""
    counters = read_tube_counters(outdir)
    return counters["TR"][1], counters["MolNum"][1], counters["TR"][0]


def read_map_rows(lines, file_name, map_cells, first_line=1):
    """MapCells lines of MapCells tab-terminated numbers, whole or decimal,
    each at least 0; row 0 is the most negative y."""
    rows = []
    for r, line in enumerate(lines, start=first_line):
        fields = line.split("\t")
        if fields and fields[-1].strip() == "":
            fields.pop()  # the text after the final tab
        try:
            row = [float(f) for f in fields]
        except ValueError:
            raise ResultError(f"{file_name}: line {r}: not a row of counts") from None
        if len(row) != map_cells:
            raise ResultError(f"{file_name}: line {r}: {len(row)} counts, "
                              f"MapCells is {map_cells}")
        rows.append(row)
    if len(rows) != map_cells:
        raise ResultError(f"{file_name}: {len(rows)} rows, MapCells is {map_cells}")
    cells = np.array(rows, dtype=float).reshape(map_cells, map_cells)
    bad = np.argwhere(~((cells >= 0) & (cells < math.inf)))
    if bad.size:
        raise ResultError(f"{file_name}: line {bad[0][0] + first_line}: a count that is "
                          "negative or not finite")
    return cells


def read_image(file_name, map_cells):
    """The counts of Image_ConfigN.txt: integers for whole molecules; with
    rotated copies floats, the exact sums of the copies' weights."""
    cells = read_map_rows(read_lines(file_name, field_bound(map_cells, map_cells)), file_name, map_cells)
    return cells.astype(np.int64) if np.array_equal(cells, np.floor(cells)) else cells


def squares_file(outdir, n):
    return os.path.join(outdir, f"Squares_Config{n}.txt")


TUBE_SQUARES = "Squares_Tube.txt"
TUBE_SQUARE_SUMS = tuple(t.name + "2" for t in WEIGHTED_TALLIES if t.tube)
TUBE_PRODUCTS = tuple(product_fields(True, True))
# The heading of Squares_Tube.txt, whose placements' lines end in DB_TR;
# under SQUARES_HEADING (sets of earlier versions) they hold no DB_TR.
TUBE_SQUARES_HEADING = "SUMS OF SQUARED WEIGHTS AND OF PRODUCTS WITH TR PER MOLECULE"

# The coefficient lines of Statistics_Tube.txt and of
# Statistics_Substrate_ConfigN.txt, by the counter each is the share of.
TUBE_COEFFICIENTS = {"TR": "Transmission", "TRH": "Transmission through hole", "BS": "Backscatter",
                     "UT": "Uptake", "TR_LMC": "LMC", "TR_LTC": "LTC", "TR_DFT": "DFT"}
SUBSTRATE_COEFFICIENTS = {"LIS": "LIS", "LOS": "LOS", "DB": "DB"}


def read_coefficient_errors(file_name, names):
    """The standard errors a statistics file gives its coefficients ("LOS
    Coefficient = p ste s (r%)"), by the counter each is the share of
    (`names`: counter -> the line's name). The engine computes every
    coefficient's error with one formula, from the counts and their second
    moments; the tools take it from here. A coefficient of count 0 has no
    error part: 0. Lines the file does not hold (DB of whole molecules, and
    files of earlier versions) are left out, and so is every line of a file
    that is not there."""
    if not os.path.exists(file_name):
        return {}
    errors = {}
    for number, line in enumerate(read_lines(file_name), start=1):
        for counter, name in names.items():
            key = name + " Coefficient = "
            if line.startswith(key):
                rest = line[len(key):]
                errors[counter] = (to_number(rest.split(" ste ", 1)[1].split(" ")[0], file_name, number)
                                   if " ste " in rest else 0.0)
    return errors


def read_tube_squares(outdir, placements):
    """Squares_Tube.txt, which a run whose copies walk (a tilted exit face or
    a hole) writes: the sums over molecules of the square of each molecule's
    weight in TR, TRH, BS and UT (by the names of TUBE_SQUARE_SUMS), and per
    placement (from 1) the sums of the products of its weights in LIS, LOS
    and the angular window with its weight in TR ("LIS_TR", "LOS_TR",
    "W_TR"), in the region of R2 ("R_TR") where the set holds R2, and in DB
    ("DB_TR", last; not in files of earlier versions, which have the heading
    SQUARES_HEADING). None when the set has no such file: its tube counts are
    whole."""
    file_name = os.path.join(outdir, TUBE_SQUARES)
    if not os.path.exists(file_name):
        return None
    lines = read_lines(file_name)
    if not lines or lines[0] not in (TUBE_SQUARES_HEADING, SQUARES_HEADING):
        raise ResultError(f"{file_name}: line 1: expected the heading '{TUBE_SQUARES_HEADING}' (or "
                          f"'{SQUARES_HEADING}', that of earlier versions)")
    with_db = lines[0] == TUBE_SQUARES_HEADING
    if len(lines) != 2 + placements:
        raise ResultError(f"{file_name}: {len(lines)} lines, expected 2 and one per placement ({placements})")
    fields = lines[1].split(" ")
    if len(fields) != len(TUBE_SQUARE_SUMS):
        raise ResultError(f"{file_name}: line 2: {len(fields)} fields, expected {' '.join(TUBE_SQUARE_SUMS)}")
    sums = {name: to_number(text, file_name, 2) for name, text in zip(TUBE_SQUARE_SUMS, fields)}
    plain, held = product_fields(False, with_db), product_fields(True, with_db)
    for n in range(1, placements + 1):
        products = lines[1 + n].split(" ")
        if len(products) not in (len(plain), len(held)):
            region = [name for name in held if name not in plain]
            raise ResultError(f"{file_name}: line {n + 2}: {len(products)} fields, expected {' '.join(plain)}, "
                              f"and where the set holds the region {' '.join(region)}")
        names = held if len(products) == len(held) else plain
        sums[n] = {name: to_number(text, file_name, n + 2) for name, text in zip(names, products)}
    return sums


def read_squares(file_name, map_cells):
    """Squares_ConfigN.txt, which a run with rotated copies writes: the sums
    over molecules of the square of each molecule's weight in LIS, LOS, DB
    and the angular window (by the names of SQUARE_SUMS), in the region of
    the runs' --region or --centre as "R2" where the file holds it (its
    cells, first and last row and column, as "R2_cells"), and under "map"
    the same sum for every map cell."""
    lines = read_lines(file_name, field_bound(map_cells + 1, max(map_cells, 9)))
    if not lines or lines[0] != SQUARES_HEADING:
        raise ResultError(f"{file_name}: line 1: expected the heading '{SQUARES_HEADING}'")
    fields = lines[1].split(" ") if len(lines) > 1 else []
    plain, held = square_fields(False), square_fields(True)
    if len(fields) not in (len(plain), len(held)):
        region = " ".join(name + " ROW0 ROW1 COLUMN0 COLUMN1" for name in held if name and name not in plain)
        raise ResultError(f"{file_name}: line 2: {len(fields)} fields, expected "
                          f"{len(plain)} ({' '.join(plain)}), or those and {region}")
    names = held if len(fields) == len(held) else plain
    sums = {name: to_number(text, file_name, 2) for name, text in zip(names, fields) if name}
    if not all(0 <= v < math.inf for v in sums.values()):
        raise ResultError(f"{file_name}: line 2: a sum of squares that is negative or "
                          "not finite")
    for j, name in enumerate(names):
        if name is None or names[j + 1:j + 2] != [None]:
            continue
        texts = fields[j + 1:j + 5]
        cells = [to_number(text, file_name, 2) for text in texts]
        if not all(float(v).is_integer() and 0 <= v < map_cells for v in cells) or \
                cells[0] > cells[1] or cells[2] > cells[3]:
            raise ResultError(f"{file_name}: line 2: the region of {name} ({' '.join(texts)}) "
                              f"is not rows ROW0 <= ROW1 and columns COLUMN0 <= COLUMN1 of the map")
        sums[name + "_cells"] = tuple(int(v) for v in cells)
    sums["map"] = read_map_rows(lines[2:], file_name, map_cells, first_line=3)
    return sums


def check_moments_with_engine(run_dir):
    """Refuses a set whose second moments (Squares_ConfigN.txt,
    Squares_Tube.txt) do not belong to its counts, or whose files of copies
    do not belong together, as the engine refuses to continue it: tubeflow
    --check-set reads the set back as a run that continues it would, so that
    each refusal is written once, in the engine, with its file, line and
    field."""
    program = cli.tubeflow_program()
    if program is None:
        raise ResultError(f"{run_dir}: its second moments are checked by tubeflow --check-set, and no "
                          "tubeflow program was found: build it (cmake --build build) or set "
                          "TUBEFLOW_EXECUTABLE")
    try:
        checked = subprocess.run([program, "--check-set", run_dir], capture_output=True, text=True,
                                 timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ResultError(f"{run_dir}: tubeflow --check-set did not run ({e})") from None
    if checked.returncode != 0:
        lines = checked.stderr.strip().splitlines()
        raise ResultError(lines[-1] if lines else f"{run_dir}: tubeflow --check-set ended with status "
                          f"{checked.returncode}")


def read_table(file_name, header):
    """A header line and rows of space-separated numbers, as columns by name."""
    lines = read_lines(file_name)
    if not lines or lines[0].split() != header.split():
        raise ResultError(f"{file_name}: line 1: expected the header '{header}'")
    names = header.split()
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split()
        if len(fields) != len(names):
            raise ResultError(f"{file_name}: line {number}: {len(fields)} fields, "
                              f"expected {len(names)}")
        rows.append([to_number(f, file_name, number) for f in fields])
    if not rows:
        raise ResultError(f"{file_name}: no data lines")
    data = np.array(rows, dtype=float)
    return {name: data[:, j] for j, name in enumerate(names)}


def read_configuration_file(file_name):
    """Per configuration: the 16 points of the tube part and, with a hole, the
    19 points of the hole part, each as an array of (x, y, z) rows."""
    lines = read_lines(file_name)
    parts, points = [], []
    for number, line in enumerate(lines, start=1):
        if line.strip() == SEPARATOR:
            parts.append((number, np.array(points, dtype=float).reshape(-1, 3)))
            points = []
            continue
        fields = line.split()
        if len(fields) != 3:
            raise ResultError(f"{file_name}: line {number}: {len(fields)} fields, expected 3")
        points.append([to_number(f, file_name, number) for f in fields])
    if points:
        raise ResultError(f"{file_name}: line {len(lines)}: the last block has no separator")
    blocks = []
    for end_line, part in parts:
        if len(part) == TUBE_PART_POINTS:
            blocks.append({"tube": part, "hole": None})
        elif len(part) == HOLE_PART_POINTS and blocks and blocks[-1]["hole"] is None:
            blocks[-1]["hole"] = part
        else:
            raise ResultError(f"{file_name}: line {end_line}: a part of {len(part)} lines, "
                              f"expected {TUBE_PART_POINTS} or {HOLE_PART_POINTS}")
    return blocks


def check_result_directory(outdir):
    """Refuses a directory that holds no finished run's files or no summary."""
    if not os.path.isdir(outdir):
        raise ResultError(f"{outdir}: not a directory")
    names = os.listdir(outdir)
    if not any(name in RESULT_FILES or name.startswith(RESULT_FILE_PREFIXES)
               for name in names):
        raise ResultError(f"{outdir}: no tubeflow result files here (a finished run "
                          f"writes {TUBE_STATISTICS}, Image_ConfigN.txt, {PRESSURE}, ...)")
    summary = os.path.join(outdir, SUMMARY)
    if not os.path.exists(summary):
        raise ResultError(f"{summary}: no such file (it gives the run's "
                          "parameters: map size, angular window, configurations)")


# ---------------------------------------------------------------- values

def flux_map(counts, tr, map_cells, map_size):
    """The flux coefficient of every cell: the arrival flux density relative
    to the mean flux density through the exit."""
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts / tr
        return p * (map_cells / map_size) * (map_cells / map_size) * math.pi


def cell_centres(map_cells, map_size):
    """x (or y) of the centres of the columns (or rows), from -MapSize/2."""
    return -map_size / 2 + (np.arange(map_cells) + 0.5) * (map_size / map_cells)


def map_region(region, centre, map_size):
    """(X0, X1, Y0, Y1) from --region or --centre (the whole map by default),
    clipped to the map, and whether it had to be clipped."""
    half = map_size / 2
    if centre is not None:
        bounds = (-centre / 2, centre / 2, -centre / 2, centre / 2)
    elif region is not None:
        bounds = tuple(region)
    else:
        return (-half, half, -half, half), False
    clipped = tuple(min(max(b, -half), half) for b in bounds)
    return clipped, clipped != bounds


def region_cells(region, map_cells, map_size):
    """Boolean mask of the cells whose centres lie in region (X0, X1, Y0, Y1)."""
    x0, x1, y0, y1 = region
    centres = cell_centres(map_cells, map_size)
    in_x = (centres >= x0) & (centres <= x1)
    in_y = (centres >= y0) & (centres <= y1)
    return np.outer(in_y, in_x)  # rows follow y, columns x


def angular_window(params):
    """The window's cell ranges (first row, last row, first column, last
    column), clipped to the map."""
    n = params["MapCells"]
    row = params["AngularWindowOffsetY"] + n // 2
    column = params["AngularWindowOffsetX"] + n // 2
    h = int(params["AngularWindowSize"] / 2)
    r0, r1 = max(row - h, 0), min(row + h, n - 1)
    c0, c1 = max(column - h, 0), min(column + h, n - 1)
    if r0 > r1 or c0 > c1:
        return None
    return r0, r1, c0, c1


RUN_LOG = "Runs.txt"
RUN_LOG_COLUMNS = ("Start", "Mode", "Seed0", "Seed1", "Seed2", "Seed3", "Key", "FirstMolecule", "NextMolecule",
                   "Molecules", "Transmitted", "Version")


def read_run_log(outdir):
    """The run log of a set, one dict per run (the columns of Runs.txt), or
    None for a set of a version that kept none."""
    file_name = os.path.join(outdir, RUN_LOG)
    if not os.path.exists(file_name):
        return None
    lines = read_lines(file_name, LARGEST_RUN_LOG)
    if not lines or lines[0] != "\t".join(RUN_LOG_COLUMNS):
        raise ResultError(f"{file_name} line 1: not the heading of a run log")
    runs = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(RUN_LOG_COLUMNS):
            raise ResultError(f"{file_name} line {number}: {len(fields)} fields, not {len(RUN_LOG_COLUMNS)}")
        runs.append(dict(zip(RUN_LOG_COLUMNS, fields)))
    return runs
