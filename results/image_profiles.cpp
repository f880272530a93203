#include "results/image_profiles.h"

#include <cmath>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

namespace {

// The whole map, one line per row (row 0, the most negative y, first), each
// count followed by a tab.
bool writeImage(const std::string& name, const CountGrid& map) {
    std::cout << name << std::endl;
    ResultFile file(name);
    std::ostream& out = file.stream();
    out.precision(3);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.columns; ++c) out << map.at(r, c) << '\t';
        out << std::endl;
    }
    return file.commit();
}

// The middle row of the map as coefficients over the T transmitted molecules.
// The map is square: the row has as many cells as the map has rows.
bool writeProfile(const std::string& name, const CountGrid& map, double w, int rows, int columns, double T) {
    std::cout << name << std::endl;
    ResultFile file(name);
    std::ostream& out = file.stream();
    out.precision(3);
    const int n = map.rows;
    const int m = static_cast<int>(std::floor(n * 0.5));
    out << "Position Counts CountsCoeff Sterr SterrRel FluxCoeff" << std::endl;
    for (int k = 0; k < n; ++k) {
        const std::int32_t C = map.at(m, k);
        // A cell index scaled to the map, from -w/2 for the first cell to +w/2
        // for the last; not the centre of the cell.
        const double Position = ((k - (n - 1) * 0.5) / (n - 1)) * w;
        const double p = C / T;
        const double s = std::sqrt((p - p * p) * (1 / T));  // standard error of p over T molecules
        // The count per transmitted molecule over the cell area (w/columns by
        // w/rows), times the unit exit area: the flux density relative to the
        // mean through the exit.
        const double FluxCoeff = p * (columns / w) * (rows / w) * Pi;
        out << unsignedZero(Position) << ' ' << C << ' ' << unsignedZero(p) << ' ' << unsignedZero(s) << ' ';
        if (C > 0) {
            out << unsignedZero((100 / p) * s);
        } else {
            out << 0;
        }
        out << ' ' << unsignedZero(FluxCoeff) << std::endl;
    }
    return file.commit();
}

}  // namespace

bool writeImageAndProfiles(const std::string& Path, const RunConfiguration& c, const RunTallies& t) {
    const int configurations = c.ConfigurationCount < MaxConfigurations ? c.ConfigurationCount : MaxConfigurations;
    const auto& Maps = t.Maps;
    bool complete = true;
    for (int N = 1; N <= configurations; ++N) {
        complete &= writeImage(configurationFileName(Path, "Image_Config", N), Maps[N - 1]);
    }
    for (int N = 1; N <= configurations; ++N) {
        complete &= writeProfile(configurationFileName(Path, "Profiles_Config", N), Maps[N - 1], c.MapSize,
                                 c.MapCells, c.MapCells, t.TR);
    }
    return complete;
}

}  // namespace tubeflow
