"""The HTML page of a run's report, DIR/report.html: one self-contained page
with the comparison of the placements first, the parameters, the tube, the
placements (the best highlighted), the ranking, the definitions and the
figures of tubeflow-plot embedded as PNG data. Above both the report's
numbers (report) and the figures (plot), which it puts together.
"""

import base64
import html
import io
import os

from . import plot, titles
from .report import (COLUMNS, DEFINITIONS, SHOWN, SHOWN_UNITS, SUMMARY_CSV, UNIT_COLUMNS, region_words,
                     shown_cells, tube_lines)


STYLE = """
body { font-family: sans-serif; margin: 1.5em 2em; color: #222; max-width: 1500px; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
p.comment { color: #555; font-style: italic; margin-top: 0; }
nav ol { columns: 2; max-width: 36em; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; }
td { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.text { text-align: left; white-space: normal; }
th { background: #eee; }
tr.best td { background: #e3f4df; font-weight: bold; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(560px, 1fr)); gap: 1em; }
figure { margin: 0; }
figure.wide img { max-width: 100%; }
img { max-width: 100%; border: 1px solid #ddd; }
figcaption { font-size: 0.85em; color: #555; }
.scroll { overflow-x: auto; }
"""


def figure_data(fig, dpi):
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=dpi)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def html_table(table_id, header, rows, classes=None, text_columns=()):
    """A table; `classes` gives each row's class (or None)."""
    e = html.escape
    head = "".join(f"<th>{e(h)}</th>" for h in header)
    body = []
    for k, row in enumerate(rows):
        cls = classes[k] if classes else None
        cells = "".join((f'<td class="text">{e(str(c))}</td>' if j in text_columns
                         else f"<td>{e(str(c))}</td>") for j, c in enumerate(row))
        body.append((f'<tr class="{cls}">' if cls else "<tr>") + cells + "</tr>")
    return (f'<div class="scroll"><table id="{table_id}"><thead><tr>{head}</tr></thead>'
            f"<tbody>\n" + "\n".join(body) + "\n</tbody></table></div>")


def html_report(run_dir, run, verdict, ordered, physical_lines=(), figure_run=None,
                mapped=None):
    """One self-contained page: the comparison first, the parameters, the
    tube, the placements (the best highlighted), the ranking, the
    definitions and the figures of tubeflow-plot, embedded as PNG data.
    `figure_run` is the plot.Run of the maps (default: that of run_dir);
    `mapped` the numbers of the placements whose maps and geometry are shown
    (default: all), the others being rows of the table alone."""
    e = html.escape
    params, rows = run["params"], run["rows"]
    title = titles.run_title(params)
    best = ordered[0]["placement"] if ordered else None
    sections = []  # (anchor, heading, body)

    figure_run = figure_run or plot.Run(run_dir, run["units_file"])
    if rows:
        comparison = []
        for own_scale in (True, False):
            fig = plot.comparison_figure(figure_run, run, own_scale=own_scale, best=best,
                                         mapped=mapped)
            words = ("each map normalised to its own region mean" if own_scale
                     else "all maps on one shared scale")
            comparison.append(f'<figure class="wide"><img alt="comparison, {e(words)}" '
                              f'src="data:image/png;base64,{figure_data(fig, plot.DPI)}">'
                              f"<figcaption>{e(words)}</figcaption></figure>")
        sections.append(("comparison", "Comparison of the placements", "".join(comparison)))

    # The run's parameters two to a row; the placements are in their own table.
    listed = [r for r in titles.parameter_rows(params) if not r[0][-1].isdigit()
              or r[0].startswith("Seed")]
    half = (len(listed) + 1) // 2
    pairs = [listed[k][:3] + (listed[k + half][:3] if k + half < len(listed) else ("", "", ""))
             for k in range(half)]
    meanings = "".join(f"<li><b>{html.escape(n)}</b>: {html.escape(m)}</li>"
                       for n, _, _, m in listed)
    parameters_section = ("parameters", "Parameters of the run", html_table(
        "parameters", ("parameter", "value", "unit") * 2, pairs, text_columns=(0, 2, 3, 5))
        + f"<details><summary>What each parameter means</summary><ul>{meanings}</ul></details>")
    tube = tube_lines(run["counters"], run["tube_squares"], run["errors"])
    tube_rows = [line.strip().rsplit(": ", 1) for line in tube[1:]]
    body = f"<p>{e(tube[0])}.</p>" + html_table("tube", ("quantity", "value"), tube_rows,
                                                 text_columns=(0,))
    if physical_lines:
        body += f"<p>In physical units ({e(run['units_file'])}):</p>" + html_table(
            "tube-units", ("quantity", "value"),
            [line.strip().split(": ", 1) for line in physical_lines], text_columns=(0,))
    tube_section = ("tube", "Tube", body)

    if rows:
        classes = ["best" if r["placement"] == best else None for r in rows]
        body = f'<p id="region">{e(region_words(run))}</p>' + html_table(
            "placements", [t for _, t in SHOWN], [shown_cells(r) for r in rows], classes)
        if "flux_density" in rows[0]:
            body += "<p>In physical units:</p>" + html_table(
                "placements-units", [t for _, t in SHOWN_UNITS],
                [shown_cells(r, SHOWN_UNITS) for r in rows], classes)
        body += (f"<p>The highlighted row is the best of the ranking below. The same values "
                 f"with more digits, and the peak's position, are in {SUMMARY_CSV}.</p>")
        sections.append(("placements", "Placements", body))
        sections.append(("ranking", "Ranking",
                         '<div id="verdict">' + "".join(f"<p>{e(line)}</p>" for line in verdict)
                         + "</div>"))
    sections += [parameters_section, tube_section]
    if rows:
        columns = "".join(f"<li><b>{e(n)}</b>: {e(w)}</li>" for n, w in COLUMNS + UNIT_COLUMNS
                          if not n.endswith("_se"))
        sections.append(("definitions", "Definitions",
                         "".join(f"<p>{e(p)}</p>" for p in DEFINITIONS)
                         + "<p>The columns of summary.csv (each value with its standard error "
                           "in the column _se beside it):</p>" + f"<ul>{columns}</ul>"
                         + "<p>The formulas in full are in doc/reading-results.md and, for "
                           "the physical units, doc/units.md of tubeflow.</p>"))

    images = "".join(f'<figure><img alt="{e(name)}" src="data:image/png;base64,'
                     f'{figure_data(fig, plot.DPI)}"><figcaption>{e(name)}</figcaption></figure>\n'
                     for name, fig in plot.run_figures(figure_run, report_run=run,
                                                       comparison=False, placements=mapped))
    shown = ("" if mapped is None else
             f"<p>The maps and geometry of the first {len(mapped)} placements of the ranking "
             f"({', '.join(map(str, mapped))}); every placement's figures are in the table "
             f"above and in {SUMMARY_CSV}.</p>")
    sections.append(("figures", "Figures", f'{shown}<div class="grid">{images}</div>'))

    contents = "".join(f'<li><a href="#{a}">{e(h)}</a></li>' for a, h, _ in sections)
    parts = "".join(f'<section><h2 id="{a}">{e(h)}</h2>\n{b}</section>\n' for a, h, b in sections)
    comment = (f'<p class="comment">Comment of the parameter file: {e(run["comment"])}</p>'
               if run["comment"] and run["comment"] != title else "")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{e(title)}</title>
<style>{STYLE}</style></head>
<body>
<h1>{e(title)}</h1>
{comment}
<p>Results in {e(os.path.abspath(run_dir))}.</p>
<nav><b>Contents</b><ol>{contents}</ol></nav>
{parts}</body></html>
"""
