"""Results in physical units: the tools' own parameters of a run (the tube's
radius, the gas, its temperature and inlet flow, and for deposition the
sticking coefficient and the deposit), read from a file of their own, and
the conversions of the counts into throughput, conductance, flux density and
deposition rate. doc/units.md states every formula and constant.

The file holds one value a line, `Name = number unit`, in any unit of the
right kind (pint parses them); `#` starts a comment:

  TubeRadius = 0.5 mm
  MolarMass = 28.0134 g/mol
  Temperature = 300 K
  InletFlow = 1 sccm          (or a throughput: 1e-3 Pa m^3/s, 0.01 mbar l/s;
                               or a rate: 4e17 1/s)
  InletPressure = 0.5 Pa      (instead of InletFlow: the pressure at the inlet)
  StickingCoefficient = 0.1   (these three for the deposition rate)
  DepositMolarMass = 60.08 g/mol
  DepositDensity = 2.2 g/cm^3
"""

import functools
import math
import re
import tokenize

import pint


@functools.lru_cache(maxsize=None)
def registry():
    """The units, made once on first use (it takes a few tenths of a second)."""
    ureg = pint.UnitRegistry()
    # A standard cubic centimetre per minute: the molecules of 1 cm^3 of gas
    # at 273.15 K and 101325 Pa, each minute (and the standard litre per minute).
    ureg.define("sccm = 101325 * pascal * centimeter ** 3 / minute / "
                "(273.15 * kelvin * molar_gas_constant)")
    ureg.define("slm = 1000 * sccm")
    return ureg


def Q_(value, unit):
    return registry().Quantity(value, unit)


def k_b():
    """The Boltzmann constant."""
    return Q_(1, "boltzmann_constant").to("J/K")


def n_a():
    """The Avogadro constant."""
    return Q_(1, "avogadro_constant").to("1/mol")

# name: (the kind of unit it takes, as a unit of that kind; required)
NAMES = {
    "TubeRadius": ("m", True),
    "MolarMass": ("kg/mol", True),
    "Temperature": ("K", True),
    "InletFlow": (None, False),
    "InletPressure": ("Pa", False),
    "StickingCoefficient": ("", False),
    "DepositMolarMass": ("kg/mol", False),
    "DepositDensity": ("kg/m^3", False),
}
DEPOSIT_NAMES = ("StickingCoefficient", "DepositMolarMass", "DepositDensity")
FLUX_UNIT = "1/cm^2/s"
FLUX_WORDS = "molecules/cm²/s"
DEPOSITION_UNIT = "nm/s"


class UnitsError(Exception):
    """A file of physical units that cannot be used: one line for the user."""


# What a unit text may hold before it is evaluated: names of units, numbers,
# products, quotients and powers with a small number as exponent. A power of
# a power (K**9**9**9) or a long text could take the evaluation for ever.
LONGEST_UNIT_TEXT = 200
LARGEST_EXPONENT = 12
_UNIT_TOKEN = re.compile(r"\s+|(?P<name>[^\W\d]\w*|%)|(?P<number>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)"
                         r"|(?P<power>\*\*|\^)|(?P<operator>[*/()+-])")
# Every value is taken within these bounds in the unit of its name (SI), so
# that the formulas' products and roots of a few of them stay finite.
SMALLEST_VALUE = 1e-40
LARGEST_VALUE = 1e40


def unit_text_refusal(unit):
    """Why `unit` is not evaluated, in words, or "" when it may be."""
    if len(unit) > LONGEST_UNIT_TEXT:
        return f"longer than {LONGEST_UNIT_TEXT} characters"
    tokens = []
    at = 0
    while at < len(unit):
        match = _UNIT_TOKEN.match(unit, at)
        if not match:
            return f"'{unit[at]}' cannot stand in a unit"
        if match.lastgroup:
            tokens.append((match.lastgroup, match.group()))
        at = match.end()
    for k, (kind, _) in enumerate(tokens):
        if kind != "power":
            continue
        exponent = tokens[k + 1:k + 3]
        if exponent and exponent[0][1] in "+-":
            exponent = exponent[1:]
        if not exponent or exponent[0][0] != "number":
            return "the exponent of a power must be a number"
        if float(exponent[0][1]) > LARGEST_EXPONENT:
            return f"the exponent {exponent[0][1]} is larger than {LARGEST_EXPONENT}"
        following = tokens[tokens.index(exponent[0], k) + 1:][:1]
        if following and following[0][0] == "power":
            return "a power of a power is not taken"
    return ""


def parse_unit(unit):
    """A unit text as a pint quantity of magnitude 1 (or a number); a
    ValueError of one line when it cannot be read."""
    refusal = unit_text_refusal(unit)
    if refusal:
        raise ValueError(refusal)
    try:
        return registry().parse_expression(unit) if unit else 1.0
    except Exception as e:  # pint's parser raises errors of many kinds on bad text
        if isinstance(e, tokenize.TokenError):
            raise ValueError("unbalanced parentheses") from None
        if isinstance(e, pint.errors.UndefinedUnitError):
            raise ValueError(str(e)) from None
        if isinstance(e, ZeroDivisionError):
            raise ValueError("it divides by zero") from None
        raise ValueError("it does not read as a product of powers of units") from None


def parse_quantity(text):
    """A number and its unit ("300 K", "27 degC", "1 sccm", "0.1"), as a
    pint quantity; the number apart, so that offset units (degC) work."""
    number, _, unit = text.strip().partition(" ")
    value = float(number)
    if not math.isfinite(value):
        raise ValueError(f"{number} is not a finite number")
    unit = unit.strip()
    scale = parse_unit(unit)
    if not isinstance(scale, registry().Quantity):
        return Q_(value * float(scale), "")
    if scale.magnitude == 1:
        # An offset unit (degC) takes its number as it is written.
        return Q_(value, scale.units)
    return value * scale


def read_units(file_name):
    """The physical parameters of a units file, by name, as pint quantities
    in the units of NAMES (InletFlow as molecules per second)."""
    try:
        with open(file_name, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise UnitsError(f"{file_name}: {e.strerror}") from None
    values = {}
    for number, line in enumerate(lines, start=1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        name, equals, value = (part.strip() for part in text.partition("="))
        where = f"{file_name}: line {number}"
        if not equals or name not in NAMES:
            close = [n for n in NAMES if n.lower() == name.lower()]
            hint = f" (did you mean {close[0]}?)" if close else ""
            raise UnitsError(f"{where}: '{name}' is not one of " + ", ".join(NAMES) + hint
                             if equals else f"{where}: not Name = value unit")
        if name in values:
            raise UnitsError(f"{where}: {name} is given twice")
        try:
            quantity = parse_quantity(value)
        except (ValueError, OverflowError, pint.errors.PintError) as e:
            raise UnitsError(f"{where}: {name} = {value}: not a number and unit ({e})") from None
        values[name] = checked(name, quantity, f"{where}: {name} is {value}")
    missing = [n for n, (_, required) in NAMES.items() if required and n not in values]
    if ("InletFlow" in values) == ("InletPressure" in values):
        missing.append("InletFlow or InletPressure (one of them)")
    if missing:
        raise UnitsError(f"{file_name}: missing " + ", ".join(missing))
    given = [n for n in DEPOSIT_NAMES[1:] if n in values]
    if len(given) == 1:
        other = [n for n in DEPOSIT_NAMES[1:] if n not in values][0]
        raise UnitsError(f"{file_name}: {given[0]} without {other}: the deposition rate "
                         "needs both")
    if given:
        values.setdefault("StickingCoefficient", Q_(1.0, ""))
    return values


def checked(name, quantity, where):
    """The quantity in the unit of its name, refused when of another kind or
    out of range; `where` starts the message of a refusal."""
    unit, _ = NAMES[name]
    try:
        if name == "InletFlow":
            if quantity.check("[substance] / [time]"):
                quantity = (quantity * n_a()).to("1/s")
            elif quantity.check("[power]"):
                quantity = quantity.to("Pa*m^3/s")
            else:
                quantity = quantity.to("1/s")
        else:
            quantity = quantity.to(unit)
    except pint.errors.DimensionalityError:
        kind = ("a gas flow (sccm, Pa m^3/s, 1/s)" if name == "InletFlow"
                else f"of the kind of {unit or 'a pure number'}")
        raise UnitsError(f"{where}, not {kind}") from None
    except (pint.errors.PintError, ArithmeticError, TypeError, ValueError):
        # An offset unit in a product (degC/s), a conversion out of range.
        raise UnitsError(f"{where}, which cannot be converted to {unit or 'a pure number'}") from None
    magnitude = float(quantity.magnitude)
    if not math.isfinite(magnitude):
        raise UnitsError(f"{where}, too large to be converted to {unit or 'a pure number'}")
    if not (magnitude > 0) or (name == "StickingCoefficient" and magnitude > 1):
        bound = "from above 0 to 1" if name == "StickingCoefficient" else "above 0"
        raise UnitsError(f"{where}, it must be {bound}")
    if not SMALLEST_VALUE <= magnitude <= LARGEST_VALUE:
        raise UnitsError(f"{where}, {magnitude:.4g} {quantity.units:~P}: it must lie between "
                         f"{SMALLEST_VALUE:g} and {LARGEST_VALUE:g} in this unit")
    return quantity


# ---------------------------------------------------------------- formulas

def molecule_mass(units):
    return (units["MolarMass"] / n_a()).to("kg")


def mean_speed(units):
    """v = sqrt(8 kB T / (pi m)), the mean speed of the gas molecules."""
    return ((8 * k_b() * units["Temperature"] / (math.pi * molecule_mass(units))) ** 0.5).to("m/s")


def radius_mm(units):
    """The tube's radius in mm, the length of one tube radius."""
    return float(units["TubeRadius"].to("mm").magnitude)


def inlet_area(units):
    return (math.pi * units["TubeRadius"] ** 2).to("m^2")


def entering_rate(units):
    """Molecules entering the tube per second: from the inlet flow (a
    molecule rate, or a throughput divided by kB T), or from the inlet
    pressure p, whose gas crosses the inlet disc at p A / sqrt(2 pi m kB T)."""
    if "InletPressure" in units:
        m, t = molecule_mass(units), units["Temperature"]
        return (units["InletPressure"] * inlet_area(units)
                / (2 * math.pi * m * k_b() * t) ** 0.5).to("1/s")
    flow = units["InletFlow"]
    if flow.check("[power]"):
        return (flow / (k_b() * units["Temperature"])).to("1/s")
    return flow.to("1/s")


def tube_figures(units, transmission):
    """The tube in physical units, for a transmission coefficient P = TR / MolNum:
    the entering and transmitted molecule rates, the throughput kB T times the
    transmitted rate, the inlet pressure (given, or the one whose gas enters
    at the entering rate) and the conductance P A v / 4."""
    entering = entering_rate(units)
    transmitted = entering * transmission
    t, m = units["Temperature"], molecule_mass(units)
    pressure = units.get("InletPressure")
    if pressure is None:
        pressure = (entering * (2 * math.pi * m * k_b() * t) ** 0.5 / inlet_area(units)).to("Pa")
    return {
        "entering_rate": entering,
        "transmitted_rate": transmitted.to("1/s"),
        "throughput": (transmitted * k_b() * t).to("Pa*m^3/s"),
        "inlet_pressure": pressure,
        "conductance": (transmission * inlet_area(units) * mean_speed(units) / 4).to("L/s"),
    }


def flux_density(units, coefficient, transmitted_rate):
    """Molecules per cm^2 per second of a flux coefficient: the coefficient is
    the arrival flux density over the mean flux density through the exit,
    which is the transmitted rate over the exit's area pi r^2."""
    return (coefficient * transmitted_rate / inlet_area(units)).to(FLUX_UNIT)


def deposition_rate(units, flux):
    """Thickness per second of a flux density: s flux M / (NA rho), each
    arriving molecule that sticks adding one formula unit of the deposit."""
    if "DepositMolarMass" not in units:
        return None
    return (units["StickingCoefficient"] * flux * units["DepositMolarMass"]
            / (n_a() * units["DepositDensity"])).to(DEPOSITION_UNIT)


# The kinds of a bound on the flux: (dimensionality, words, the report's unit).
BOUND_KINDS = {
    "flux density": ("1/[length]**2/[time]", FLUX_WORDS, FLUX_UNIT),
    "deposition rate": ("[length]/[time]", DEPOSITION_UNIT, DEPOSITION_UNIT),
}


NUMBER = re.compile(r"\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)(.*)")


def parse_bound(text, kinds=tuple(BOUND_KINDS)):
    """A bound given on a command line, "0.5nm/s" or "1e14/cm^2/s" (a space
    between number and unit may stand), as (kind, pint quantity); a
    ValueError of one line says why it is not one of `kinds`."""
    match = NUMBER.fullmatch(text)
    if not match or not match.group(2).strip():
        raise ValueError(f"'{text}' is not a number followed by its unit")
    number, unit = float(match.group(1)), match.group(2).strip()
    try:
        quantity = number * parse_unit("1 " + unit)
    except pint.errors.OffsetUnitCalculusError:
        raise ValueError(f"'{text}' is not a unit that can be read: a temperature with an offset "
                         "(degC, degF) is not a bound") from None
    except (ValueError, ArithmeticError, pint.errors.PintError) as e:
        raise ValueError(f"'{text}' is not a unit that can be read: {e}") from None
    for kind in kinds:
        dimensionality, _, shown = BOUND_KINDS[kind]
        if isinstance(quantity, registry().Quantity) and quantity.check(dimensionality):
            if not (math.isfinite(number) and number > 0):
                raise ValueError(f"'{text}' must be above 0")
            try:
                magnitude = float(quantity.to(shown).magnitude)
            except (pint.errors.PintError, ArithmeticError, TypeError, ValueError):
                raise ValueError(f"'{text}' cannot be converted to {shown}") from None
            if not SMALLEST_VALUE <= magnitude <= LARGEST_VALUE:
                raise ValueError(f"'{text}' is {magnitude:.4g} {shown}: it must lie between "
                                 f"{SMALLEST_VALUE:g} and {LARGEST_VALUE:g} {shown}")
            return kind, quantity
    wanted = " or ".join(f"a {kind} (e.g. {BOUND_KINDS[kind][2]})" for kind in kinds)
    raise ValueError(f"'{text}' is not {wanted}")


def flux_coefficient(units, bound, transmitted_rate):
    """The flux coefficient whose flux density or deposition rate is `bound`:
    the report's conversions (flux_density, deposition_rate) are linear in
    the coefficient, so a coefficient of 1 converted gives the factor."""
    per_coefficient = flux_density(units, 1.0, transmitted_rate)
    if bound.check(BOUND_KINDS["deposition rate"][0]):
        per_coefficient = deposition_rate(units, per_coefficient)
        if per_coefficient is None:
            raise UnitsError("a deposition rate needs DepositMolarMass and DepositDensity "
                             "in the units file")
    return float((bound / per_coefficient).to("").magnitude)


def quantity_text(quantity, digits=4):
    """"4.478e+17 1/s" as the report prints a quantity."""
    return f"{quantity.magnitude:.{digits}g} {quantity.units:~P}"
