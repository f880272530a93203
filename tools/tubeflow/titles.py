"""Words that describe a run from its own parameters, for the titles of the
report, of the HTML page and of every figure, for the comment that
tubeflow-params builds, and the run's parameters as rows of a table.

`params` is a dict as results.read_summary and table.typed_values give it."""

from . import table


def gas_words(params):
    """The gas regime: molecular flow, or gas collisions with their mean free path."""
    if params["MolecularFlowOnly"]:
        words = "molecular flow"
    else:
        words = f"gas collisions, mean free path {params['MeanFreePath']:g} radii"
        if params["PressureGradientEnabled"]:
            words += f", pressure falling by {params['PressureDropPercent']:g} % to the exit"
    if params["UptakeProbability"] > 0:
        words += f", uptake {params['UptakeProbability']:g} a wall hit"
    if params["HoleEnabled"]:
        words += f", a hole of radius {params['HoleRadius']:g} at z {params['HolePosition']:g}"
    return words


# The parameters that gas_words describes.
GAS_NAMES = ("MolecularFlowOnly", "MeanFreePath", "PressureGradientEnabled", "PressureDropPercent",
             "UptakeProbability", "HoleEnabled", "HoleRadius", "HolePosition")


def tube_words(params, swept=()):
    """"Tube of 10 radii, exit angle 20°, molecular flow"; the parts that
    name a value of `swept` (a sweep's parameters) are left out, since
    `params` then holds only the value of the file swept from."""
    words = ["Tube" if "TubeLength" in swept else f"Tube of {params['TubeLength']:g} radii"]
    if "ExitAngle" not in swept:
        words.append(f"exit angle {params['ExitAngle']:g}°")
    if not set(GAS_NAMES) & set(swept):
        words.append(gas_words(params))
    return ", ".join(words)


def placement_words(configuration, n=None):
    """"placement 2: angle 15°, tilt 0°, distance 4" ("placement angle 15°, ..." when n is None)."""
    head = f"placement {n}: " if n is not None else "placement "
    return (f"{head}angle {configuration['PlacementAngle']:g}°, tilt "
            f"{configuration['TiltAngle']:g}°, distance {configuration['Distance']:g}")


def run_title(params):
    """The tube and its placements in one line."""
    configurations = params["Configurations"]
    if len(configurations) == 1:
        return f"{tube_words(params)}; {placement_words(configurations[0])}"
    placements = {0: "no substrate placement"}.get(len(configurations),
                                                   f"{len(configurations)} placements")
    return f"{tube_words(params)}; {placements}"


def built_comment(params):
    """The comment tubeflow-params writes when none is given."""
    return run_title(params)[:255]


def parameter_rows(params):
    """(name, value text, unit, meaning) of every parameter, in file order,
    the placements numbered from 1."""
    rows = []
    for slot in table.layout(len(params["Configurations"])):
        if slot.placement is None:
            value = params[slot.parameter.name]
        else:
            value = params["Configurations"][slot.placement][slot.parameter.name]
        if slot.parameter.kind == "Flag":
            text = "1" if value else "0"
        elif slot.parameter.kind == "Integer" and float(value).is_integer():
            text = str(int(value))  # in full: seeds, counts (the summary holds them so)
        else:
            text = f"{value:g}"
        rows.append((slot.file_name, text, slot.parameter.unit, slot.parameter.meaning))
    return rows
