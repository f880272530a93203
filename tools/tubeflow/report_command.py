"""The command tubeflow-report DIR: one table row per substrate placement of
a finished run.

Reads the result files in DIR, prints the tube's coefficients and a table of
the placements (also written as DIR/summary.csv), ranks the placements and
says whether the run holds enough molecules to rank them. With --html it also
writes DIR/report.html (tubeflow.page), one self-contained page with the
tables and the figures of tubeflow-plot.

Every value is computed from the counts in the files (tubeflow.report); see
its HEADER for the definitions, which the report prints with the table.
"""

import argparse
import csv
import math
import os
import sys

from . import cli, decisions, page, titles, units
from .report import (HEADER, PAIRS_CSV, RANKINGS, SHOWN_UNITS, SUMMARY, SUMMARY_CSV, ReportError, ResultError,
                     add_region_options, add_run_argument, cell_text, parameter_lines, physical_tube_lines,
                     ranking_verdict, read_run, region_words, result_directory, run_log_lines, table_lines,
                     tube_lines, write_csv)


PROGRAM = "tubeflow-report"


REPORT_HTML = "report.html"


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Prints the parameters and the tube's coefficients of the tubeflow run "
                    "in DIR and one table row per substrate placement, and writes the table "
                    "as DIR/summary.csv.",
        epilog=HEADER)
    add_run_argument(parser)
    add_region_options(parser, auto=True)
    parser.add_argument("--rank", choices=sorted(RANKINGS), default="smooth",
                        help="the column that ranks the placements (default: smooth, the smooth "
                             "uniformity; uniformity ranks by the cells' own)")
    add_decision_options(parser)
    parser.add_argument("--units", metavar="FILE",
                        help="the tube's radius, the gas and its inlet flow (see doc/units.md): "
                             "adds the results in physical units")
    parser.add_argument("--html", action="store_true",
                        help=f"also write DIR/{REPORT_HTML} with the figures")
    cli.add_version(parser)
    return parser.parse_args(cli.joined_values(argv, ("--region",)))


def add_decision_options(parser):
    """--tolerance, --confidence, --pairs and --degree: how pairs are judged."""
    parser.add_argument("--tolerance", type=tolerance_argument, metavar="T",
                        help="the difference below which two placements count as equivalent: a "
                             "uniformity difference (0.005 or 0.5%%), or for the mean, peak and "
                             "fraction a percentage of the pair's mean (1%%); default "
                             f"{decisions.DEFAULT_UNIFORMITY_TOLERANCE:g} and "
                             f"{100 * decisions.DEFAULT_MEAN_TOLERANCE:g} %%")
    parser.add_argument("--confidence", type=confidence_argument, default=decisions.DEFAULT_CONFIDENCE,
                        metavar="C", help="of the one-sided tests of the verdicts (default 0.95)")
    parser.add_argument("--pairs", choices=("next", "all"), default="next",
                        help=f"the pairs of {PAIRS_CSV}: those ranked next to each other (default) or all")
    parser.add_argument("--degree", type=degree_argument, metavar="D",
                        help="the degree of the smooth surface, 2 to 4 (default: chosen by "
                             "cross-validation)")


def tolerance_argument(text):
    try:
        return decisions.parse_tolerance(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def confidence_argument(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.5 < value < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a confidence between 0.5 and 1 (0.95)")
    return value


def degree_argument(text):
    if text not in ("2", "3", "4"):
        raise argparse.ArgumentTypeError(f"'{text}' is not a degree of 2, 3 or 4")
    return int(text)


def write_pairs(file_name, pairs):
    """pairs.csv: one row per pair judged."""
    with open(file_name, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(decisions.PAIR_COLUMNS)
        for pair in pairs:
            record = decisions.pair_record(pair)
            writer.writerow([cell_text("pair", record[name]) if isinstance(record[name], float)
                             else record[name] for name in decisions.PAIR_COLUMNS])


def write_report(directory, run, verdict, ordered, physical=(), with_html=False,
                 figure_run=None, mapped=None):
    """DIR/summary.csv and, with_html, DIR/report.html (page.html_report), whose
    best is ordered[0]; returns the names written."""
    try:
        csv_name = os.path.join(directory, SUMMARY_CSV)
        write_csv(csv_name, run["rows"])
        written = [csv_name]
        if run.get("pairs"):
            pairs_name = os.path.join(directory, PAIRS_CSV)
            write_pairs(pairs_name, run["pairs"])
            written.append(pairs_name)
        if with_html:
            html_name = os.path.join(directory, REPORT_HTML)
            page_text = page.html_report(directory, run, verdict, ordered, physical, figure_run, mapped)
            with open(html_name, "w", encoding="utf-8") as f:
                f.write(page_text)
            written.append(html_name)
    except OSError as e:
        raise ResultError(f"{e.filename}: cannot write: {e.strerror}") from None
    return written


def main(argv):
    args = arguments(argv[1:])
    try:
        directory = result_directory(args.directory)
        run = read_run(directory, args.region, args.centre, args.units, args.degree)
        rows, tr, params = run["rows"], run["tr"], run["params"]
        ordered, verdict = ranking_verdict(rows, args.rank, tr, run, args.tolerance, args.confidence,
                                           args.pairs == "all")
        physical = (physical_tube_lines(run["tube_units"], run["transmission"],
                                        run["transmission_se"]) if run["units"] else [])
        lines = [titles.run_title(params)]
        if run["comment"] and run["comment"] != lines[0]:
            lines.append(f"Comment of the parameter file: {run['comment']}")
        lines += ["", f"Parameters ({os.path.join(directory, SUMMARY)}):"]
        lines += (parameter_lines(params) + [""] + run_log_lines(directory)
                  + tube_lines(run["counters"], run["tube_squares"], run["errors"]))
        if physical:
            lines += [f"In physical units ({args.units}):"] + physical
        lines.append("")
        if rows:
            lines += [region_words(run)] + table_lines(rows) + [""]
            if physical:
                lines += ["In physical units:"] + table_lines(rows, SHOWN_UNITS) + [""]
            lines += verdict + ["", HEADER]
        else:
            lines.append("The run has no substrate placements.")
        # The files first: a reader that stops early (| head) does not lose them.
        written = write_report(directory, run, verdict, ordered, physical, args.html)
        lines += ["", "Written: " + ", ".join(written)]
        for note in run["notes"]:
            print(f"{PROGRAM}: note: {note}", file=sys.stderr)
        print("\n".join(lines))
    except (ResultError, ReportError, units.UnitsError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    return 0
