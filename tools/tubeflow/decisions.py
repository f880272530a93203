"""Pairs of placements and the verdicts on them: the difference of the
ranking's criterion between two placements, its standard error (from the
shared molecules where the region's batches allow, tubeflow.batches), and
what the user can do with it: "A is better by D +- E", "equivalent within
T", or "not resolved: about N more transmitted molecules would settle it".

Both verdicts are one-sided tests at the stated confidence (z its normal
quantile): A is better when D > z E; A and B are equivalent within T when
both D - T < -z E and D + T > z E (two one-sided tests), that is |D| + z E <
T. Errors fall as 1 / sqrt(TR): a pair not resolved is settled by the
smallest TR' at which either holds, TR (z E / |D|)^2 or TR (z E / (T -
|D|))^2.
"""

import math
from dataclasses import dataclass
from statistics import NormalDist

# The defaults without --tolerance: a uniformity difference of 0.005 (half a
# per cent of coefficient of variation, below what a deposit shows), and 1 %
# of a mean for the mean, the peak and the fraction; at 95 % confidence.
DEFAULT_UNIFORMITY_TOLERANCE = 0.005
DEFAULT_MEAN_TOLERANCE = 0.01
DEFAULT_CONFIDENCE = 0.95

# The most transmitted molecules one run adds (TargetTransmitted is a 32-bit
# count): advice never asks for more than that in one go.
MOST_IN_ONE_RUN = 2 ** 31 - 1

# Criteria whose tolerance is a difference of the value itself (they are
# relative spreads already); the others' is a fraction of the pair's mean.
SPREADS = ("smooth_uniformity", "uniformity", "spread")


@dataclass
class Tolerance:
    value: float      # a uniformity difference, or a fraction of the mean
    given: bool       # by --tolerance, or the default
    relative: bool    # written as a percentage for a mean


def parse_tolerance(text):
    """--tolerance T: 0.005, or 0.5% (for a mean: a percentage of it)."""
    relative = text.endswith("%")
    try:
        value = float(text[:-1]) / 100 if relative else float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"'{text}' is not a tolerance above 0 (0.005, or 1%)")
    return Tolerance(value, True, relative)


def tolerance_for(column, tolerance):
    """The tolerance of this criterion: the given one, or the default."""
    if tolerance is not None:
        return tolerance
    if column in SPREADS:
        return Tolerance(DEFAULT_UNIFORMITY_TOLERANCE, False, False)
    return Tolerance(DEFAULT_MEAN_TOLERANCE, False, True)


def absolute_tolerance(column, tolerance, a_value, b_value):
    """T in the criterion's own units for one pair: for the uniformities a
    difference of their own (1% is 0.01), for the others a fraction of the
    pair's mean (0.01 or 1%)."""
    if column in SPREADS:
        return tolerance.value
    return tolerance.value * abs(a_value + b_value) / 2


@dataclass
class Pair:
    a: dict           # the better of the two by the ranking (its row)
    b: dict
    column: str
    difference: float  # a's value minus b's
    difference_se: float
    shared: bool       # the error from the shared molecules
    verdict: str = ""  # better, equivalent, not resolved
    words: str = ""
    more: float = math.nan  # transmitted molecules to add that would settle it


def judge(pair, tr, larger_first, tolerance, confidence):
    """Sets the pair's verdict and its words."""
    z = NormalDist().inv_cdf(confidence)
    d = pair.difference if larger_first else -pair.difference  # > 0: a is better
    e = pair.difference_se
    T = absolute_tolerance(pair.column, tolerance, pair.a[pair.column], pair.b[pair.column])
    name_a, name_b = pair.a["placement"], pair.b["placement"]
    level = f"{100 * confidence:g} % confidence"
    if not math.isfinite(e):
        pair.verdict, pair.words = "not resolved", (
            f"Placements {name_a} and {name_b}: not resolved: their difference has no error")
        return pair
    if e == 0 and d == 0:
        # Both read the same without error: a uniformity that the counting
        # noise took out whole, in every batch (it reads 0).
        pair.verdict, pair.words = "not resolved", (
            f"Placements {name_a} and {name_b}: not resolved: both read {pair.a[pair.column]:.3g} without "
            "error, their spread below the counting noise")
        return pair
    if d > z * e:
        pair.verdict = "better"
        pair.words = (f"Placement {name_a} is better than {name_b} by {abs(pair.difference):.3g} "
                      f"± {e:.2g} ({level})")
        return pair
    if abs(d) + z * e < T:
        pair.verdict = "equivalent"
        pair.words = (f"Placements {name_a} and {name_b} are equivalent within {T:.3g}: they differ by "
                      f"{abs(pair.difference):.3g} ± {e:.2g} ({level})")
        return pair
    needed = [tr * (z * e / abs(d)) ** 2 if d != 0 else math.inf]
    if abs(d) < T:
        needed.append(tr * (z * e / (T - abs(d))) ** 2)
    total = min(needed)
    pair.verdict = "not resolved"
    pair.more = total - tr
    start = f"Placements {name_a} and {name_b}: not resolved at {level}: they differ by " \
            f"{abs(pair.difference):.3g} ± {e:.2g}"
    if pair.more <= MOST_IN_ONE_RUN:
        pair.words = (f"{start}; about {significant(pair.more)} more transmitted molecules would "
                      "settle it")
    else:
        # One run cannot add enough: what tolerance the run holds instead.
        reach = e * math.sqrt(tr / (tr + MOST_IN_ONE_RUN))
        pair.words = (f"{start}; settling it would take more than one run adds "
                      f"({significant(MOST_IN_ONE_RUN)} transmitted molecules): call them equivalent "
                      f"with a tolerance of about {abs(d) + z * reach:.2g}")
    return pair


def significant(value):
    """A count rounded to two significant digits, written in full."""
    if not math.isfinite(value) or value < 100:
        return f"{value:.2g}"
    return f"{int(float(f'{value:.2g}')):,}".replace(",", " ")


PAIR_COLUMNS = ("placement_a", "placement_b", "criterion", "difference", "difference_se", "shared_molecules",
                "verdict", "more_transmitted")


def pair_record(pair):
    return {"placement_a": pair.a["placement"], "placement_b": pair.b["placement"],
            "criterion": pair.column, "difference": pair.difference,
            "difference_se": pair.difference_se, "shared_molecules": int(pair.shared),
            "verdict": pair.verdict,
            "more_transmitted": "" if not math.isfinite(pair.more) else int(round(pair.more))}


def tolerance_text(column, tolerance):
    """The tolerance as the verdict lines state it."""
    if column in SPREADS:
        return f"{tolerance.value:.3g}"
    return f"{100 * tolerance.value:g} % of the pair's mean"
