#include "results/image_profiles.h"

#include <cmath>
#include <iostream>

#include "results/format.h"
#include "results/moment_lines.h"
#include "results/result_file.h"
#include "results/text_buffer.h"
#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

// Each file's text is built in one buffer and written at once, the numbers
// as a stream of precision 3 writes them.
constexpr int Precision = 3;

// One map, one line per row, each cell followed by `delimiter`.
void putCells(TextBuffer& text, const CountGrid& map, int unitBits) {
    for (int r = 0; r < map.rows; ++r) {
        const std::int64_t* row = map.cells.data() + static_cast<std::size_t>(r) * map.columns;
        text.units(row, static_cast<std::size_t>(map.columns), unitBits, Precision, '\t').put('\n');
    }
}

// The count of a cell in molecules: the whole 64-bit count without copies
// (exact in a double below 2^53), so that a cell past 2^31 - 1 does not wrap
// around in the profile.
double moleculesIn(const CountGrid& map, int row, int column, int unitBits) {
    if (unitBits == 0) return static_cast<double>(map.at(row, column));
    return std::ldexp(static_cast<double>(map.at(row, column)), -unitBits);
}

// The text of a Profiles_ConfigN.txt: the middle row of the map as
// coefficients over the T transmitted molecules.
// The map is square: the row has as many cells as the map has rows.
// `squares` holds, with rotated copies, each cell's sum over molecules of the
// square of the molecule's weight there (units of 2^-2 unitBits); without
// copies it is empty, and a molecule's weight in a cell is 0 or 1, so that
// sum is the count itself.
// With walking copies T2 is the sum over molecules of the square of each
// one's weight in T (NaN without).
std::string profileText(const CountGrid& map, const CountGrid& squares, int unitBits, double w, int rows, int columns,
                        double T, double T2) {
    TextBuffer text;
    const int n = map.rows;
    const int m = static_cast<int>(std::floor(n * 0.5));
    text.put("Position Counts CountsCoeff Sterr SterrRel FluxCoeff\n");
    for (int k = 0; k < n; ++k) {
        const double C = moleculesIn(map, m, k, unitBits);
        // A cell index scaled to the map, from -w/2 for the first cell to +w/2
        // for the last; not the centre of the cell.
        const double Position = ((k - (n - 1) * 0.5) / (n - 1)) * w;
        const double p = C / T;
        // The mean square weight per molecule; p itself for weights 0 or 1.
        const double q = squares.cells.empty() ? p : std::ldexp(static_cast<double>(squares.at(m, k)), -2 * unitBits) / T;
        // The standard error of p over T molecules. With walking copies the
        // sum of the products of a molecule's weights in the cell and in T
        // is not held: taken at its least, the sum of the squares in the
        // cell (a molecule's weight in a cell is at most its weight in T),
        // which bounds the error from above; a cell holds a small part of
        // T, so the bound lies close.
        const double s = std::isnan(T2) ? std::sqrt((q - p * p) * (1 / T)) : std::sqrt(ratioVariance(p, q, q, T2 / T, T));
        // The count per transmitted molecule over the cell area (w/columns by
        // w/rows), times the unit exit area: the flux density relative to the
        // mean through the exit.
        const double FluxCoeff = p * (columns / w) * (rows / w) * Pi;
        text.general(unsignedZero(Position), Precision).put(' ').exactCount(C, Precision).put(' ');
        text.general(unsignedZero(p), Precision).put(' ').general(unsignedZero(s), Precision).put(' ');
        if (C > 0) {
            text.general(unsignedZero((100 / p) * s), Precision);
        } else {
            text.put('0');
        }
        text.put(' ').general(unsignedZero(FluxCoeff), Precision).put('\n');
    }
    return std::string(text.text());
}

}  // namespace

bool writeImageFile(const std::string& name, const CountGrid& map, int unitBits, ResultSet* set) {
    writtenFileList() << name << std::endl;
    ResultFile file(name, set);
    TextBuffer text;
    putCells(text, map, unitBits);
    file.write(text.text());
    return file.commit();
}

bool writeImageAndProfiles(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    const int configurations = c.ConfigurationCount < MaxConfigurations ? c.ConfigurationCount : MaxConfigurations;
    const auto& Maps = t.Maps;
    bool complete = true;
    for (int N = 1; N <= configurations; ++N) {
        complete &= writeImageFile(configurationFileName(Path, "Image_Config", N), Maps[N - 1], t.unitBits, set);
    }
    for (int N = 1; N <= configurations; ++N) {
        const std::string name = configurationFileName(Path, "Profiles_Config", N);
        writtenFileList() << name << std::endl;
        ResultFile file(name, set);
        file.write(profileText(Maps[N - 1], t.Maps.squares[N - 1], t.unitBits, c.MapSize, c.MapCells, c.MapCells, t.TR,
                               t.tubeUnitBits > 0 ? t.TR.squares : NAN));
        complete &= file.commit();
    }
    return complete;
}

namespace {

// One line of second moments (of placement i), each written exactly as a
// stream of the default precision 6 writes it, the region's followed by its
// cells.
void putMoments(TextBuffer& text, const RunTallies& t, MomentLine line, int i) {
    const char* separator = "";
    forEachMomentOnLine(t, line, i, MomentFields{holdsRegionSquares(t)}, [&](const auto& field) {
        text.put(separator).exactCount(field.value, 6);
        separator = " ";
        if (field.part.overRegion && line == MomentLine::PlacementSquares) {
            for (const std::int32_t bound : t.R2Cells) text.put(' ').put(std::to_string(bound));
        }
    });
    text.put('\n');
}

}  // namespace

bool writeCopySquares(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    if (t.unitBits == 0) return true;
    const int configurations = c.ConfigurationCount < MaxConfigurations ? c.ConfigurationCount : MaxConfigurations;
    bool complete = true;
    for (int N = 1; N <= configurations; ++N) {
        const int i = N - 1;
        const std::string name = configurationFileName(Path, "Squares_Config", N);
        writtenFileList() << name << std::endl;
        ResultFile file(name, set);
        TextBuffer text;  // the numbers as a stream of the default precision 6 writes them
        text.put(SquaresHeading).put('\n');
        putMoments(text, t, MomentLine::PlacementSquares, i);
        const CountGrid& squares = t.Maps.squares[i];
        for (int r = 0; r < squares.rows; ++r) {
            const std::int64_t* row = squares.cells.data() + static_cast<std::size_t>(r) * squares.columns;
            text.units(row, static_cast<std::size_t>(squares.columns), 2 * t.unitBits, 6, '\t').put('\n');
        }
        file.write(text.text());
        complete &= file.commit();
    }
    return complete;
}

bool writeTubeSquares(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    if (t.tubeUnitBits == 0) return true;
    ResultFile file(resultFileName(Path, TubeSquaresFileName), set);
    writtenFileList() << file.name() << std::endl;
    TextBuffer text;
    text.put(TubeSquaresHeading).put('\n');
    putMoments(text, t, MomentLine::TubeSquares, 0);
    for (int i = 0; i < c.ConfigurationCount && i < MaxConfigurations; ++i) {
        putMoments(text, t, MomentLine::PlacementProducts, i);
    }
    file.write(text.text());
    return file.commit();
}

}  // namespace tubeflow
