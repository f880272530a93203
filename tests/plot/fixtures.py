"""Writes a small, hand-made set of tubeflow result files into a directory,
laid out as the engine's writers lay them out, for the plotting tests."""

import math
import os

import numpy as np


def g(value, precision=6):
    """C's %g; not-a-number as glibc prints 0/0."""
    if isinstance(value, float) and math.isnan(value):
        return "-nan"
    return "%.*g" % (precision, value)


def write(directory, name, lines, final_line_end=True):
    with open(os.path.join(directory, name), "w", newline="\n") as f:
        f.write("\n".join(lines) + ("\n" if final_line_end else ""))


def write_run(directory, maps, tr, map_size=10.0, tube_length=2.0, hole=False,
              window=(0, 0, 5), angle_bin_width=10, path="fixture/", comment="a fixture"):
    """maps: one square array of counts per configuration (row 0 = most
    negative y); tr: transmitted molecules (0 gives the not-a-number texts of
    a run that transmitted nothing); window: AngularWindowOffsetY,
    AngularWindowOffsetX, AngularWindowSize."""
    n = len(maps)
    cells = maps[0].shape[0] if n else 21
    distance = 3.0
    outline = 1.5

    values = [("TargetTransmitted", tr), ("ConfigurationCount", n)]
    for k in range(n):
        values += [(f"PlacementAngle{k + 1}", 0), (f"TiltAngle{k + 1}", 0),
                   (f"Distance{k + 1}", distance)]
    values += [("TubeLength", tube_length), ("ExitAngle", 0), ("OutlineHalfWidth", outline),
               ("HoleEnabled", 1 if hole else 0), ("HolePosition", 1), ("HoleAngle", 0),
               ("HoleRadius", 0.2), ("HoleTransmissionProbability", 1),
               ("MolecularFlowOnly", 1), ("MeanFreePath", 5), ("PressureGradientEnabled", 0),
               ("PressureDropPercent", 0), ("UptakeProbability", 0), ("MapCells", cells),
               ("MapSize", map_size), ("ProfilePlaneCount", 5),
               ("AngularWindowOffsetY", window[0]), ("AngularWindowOffsetX", window[1]),
               ("AngularWindowSize", window[2]), ("AngleBinWidth", angle_bin_width),
               ("Seed0", 1), ("Seed1", 2), ("Seed2", 3), ("Seed3", 4)]
    summary = ["SIMULATION finished on Mon Jan  1 00:00:00 2024", "", f"Path: {path}",
               "Version: fixture 1", f"Comment: {comment}", ""]
    for name, value in values:
        summary += [name, g(value)]
    write(directory, "Simulation_Summary.txt", summary)

    bs = 3 * tr + 7
    molnum = 0 + bs + tr + 0
    write(directory, "Statistics_Tube.txt",
          ["STATISTICS INSIDE THE TUBE", "", "Elapsed Time = 0 sec", "",
           f"TR: {g(tr)}", "TRH: 0", f"BS: {g(bs)}", "UT: 0", "TC: 100", "MC: 0",
           f"MolNum: {g(molnum)}", f"TR_LMC: 0", f"TR_LTC: {g(tr)}", "TR_DFT: 0", ""])

    for k, counts in enumerate(maps, start=1):
        write(directory, f"Image_Config{k}.txt",
              ["".join(f"{int(c)}\t" for c in row) for row in counts])
    for k, counts in enumerate(maps, start=1):
        m = math.floor(cells * 0.5)
        lines = ["Position Counts CountsCoeff Sterr SterrRel FluxCoeff"]
        for j in range(cells):
            c = int(counts[m][j])
            p = c / tr if tr else float("nan")
            s = math.sqrt((p - p * p) * (1 / tr)) if tr else float("nan")
            rel = g((100 / p) * s, 3) if c > 0 else "0"
            flux = p * (cells / map_size) * (cells / map_size) * math.pi
            position = ((j - (cells - 1) * 0.5) / (cells - 1)) * map_size
            lines.append(" ".join([g(position, 3), str(c), g(p, 3), g(s, 3), rel, g(flux, 3)]))
        write(directory, f"Profiles_Config{k}.txt", lines)

    # With every angle 0 the substrate frame is the tube frame turned over:
    # (x, y, z) -> (x, -y, TubeLength + Distance - z).
    def point(x, z):
        return f"{g(x)}  0  {g(tube_length + distance - z)}"

    L, W = tube_length, outline
    block = [point(0, 0), point(1, 0), point(1, L), point(0, L), point(-1, L), point(-1, 0),
             point(W, 0), point(W, L), point(0, L), point(-W, L), point(-W, 0),
             point(0, 0), point(0, L), "0  0  0", f"{g(-map_size / 2)}  0  0",
             f"{g(map_size / 2)}  0  0", "%  %  %"]
    if hole:
        zh, h = 1.0, 0.2
        block += [point(0, zh), point(1, zh), point(1, zh - h), point(W, zh - h),
                  point(W, zh + h), point(1, zh + h)]
        block += [point(1, zh - h) if i % 2 == 0 else point(1, zh + h) for i in range(13)]
        block += ["%  %  %"]
    write(directory, "Configuration.txt", block * n)

    bins = 360 // angle_bin_width
    rng = np.random.default_rng(7)
    lines = ["Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC ZenithDFT AzimuthDFT "
             "ZenithAll AzimuthAll"]
    for j in range(bins):
        angle = (j + 1) * angle_bin_width - angle_bin_width * 0.5
        zenith = [int(rng.integers(0, 50)) if angle < 90 and tr else 0 for _ in range(3)]
        azimuth = [int(rng.integers(0, 20)) if tr else 0 for _ in range(3)]
        fields = [g(angle)]
        for z, a in zip(zenith, azimuth):
            fields += [str(z), str(a)]
        fields += [g(sum(zenith)), g(sum(azimuth))]
        lines.append(" ".join(fields))
    write(directory, "AngularDistributionHistogram.txt", lines)

    lines = ["Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm MFPsectionCount "
             "TubeCollCounter CollisionCounter"]
    for j in range(5):
        trflux = molnum if j == 0 else 2 * tr + 10 - j
        bsflux = bs if j == 0 else tr + 10 - j
        lines.append(" ".join([g(j * L / 4), g(trflux), g(bsflux), g(trflux - bsflux),
                               g(bsflux / bs), "0", "0", "0", "0"]))
    write(directory, "PressureDistribution.txt", lines)

    for k in range(1, n + 1):
        write(directory, f"Statistics_export_Config{k}.txt",
              ["STATISTICS OF THE SIMULATION",
               " ".join(g(v) for v in (tr, 0, bs, 0, 100, 0, molnum, 0, 0, 0, tr, 0, 0))],
              final_line_end=False)
