#pragma once
// The read-back of an earlier run's result files, which a continued run
// starts from. One reader both checks and fills: every line and field of the
// image, export, angular and pressure files is checked as it is read, so that
// a file that does not fit the current run, or that was damaged, is refused
// with its file, line and field before anything is written, and never read.

#include <string>
#include <vector>

#include "physics/substrate_maps.h"
#include "physics/substrate.h"
#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// The largest count a file may hold: every whole number up to 2^53 is exact
// in a double, so counters held in doubles add without loss.
constexpr double LargestCount = 9007199254740992.0;

// What a read-back found. `refusal` is "" when every file was read whole;
// otherwise it is the one line that names the file, the line and the field
// that could not be taken, and the tallies must not be used.
struct ReadBack {
    std::string refusal;
    // A count of a million or more written with six significant digits, as
    // older versions wrote them: the identities then hold only to that
    // precision.
    bool roundedCounts = false;
};

// Fills the tallies, sized for the configuration, from the files of the
// earlier run under Path: the maps
// from Image_ConfigN.txt, the counters from Statistics_export_ConfigN.txt
// (with no configurations, the tube's counters of the marker file
// Statistics_export_Config1.txt), the histograms from
// AngularDistributionHistogram.txt and the per-plane counts from
// PressureDistribution.txt; with rotated copies (tallies.unitBits > 0) the
// second moments of Squares_ConfigN.txt and, with copies that walk
// (tallies.tubeUnitBits > 0), those and the products with TR of
// Squares_Tube.txt. Each file must hold exactly the lines and fields
// that the tallies are sized for, each count whole, non-negative and within
// its counter's range, each other field a finite decimal number. TRflux[0]
// is 0 afterwards: the writer adds the molecules computed into it.
// MFPsampling is passed along and not touched.
ReadBack readBackResults(const std::string& Path, const RunConfiguration& configuration, RunTallies& tallies);

// "" when the counts read back belong to one run, as every set this program
// writes does: for each placement TR = LIS + LOS + the sum of its map (every
// transmitted molecule misses the plane, lands off the map or on it); TR_LMC
// + TR_LTC + TR_DFT = TR; each histogram's total = the arrivals in the
// angular windows of all placements (the square of map cells within
// AngularWindowSize/2 of AngularWindowRow, AngularWindowColumn). Otherwise one
// line naming the identity that fails and the files that hold its counts.
std::string mixedSetIdentity(const std::string& Path, const RunConfiguration& configuration,
                             const RunTallies& tallies, bool roundedCounts);

// One map read back from Image_ConfigN.txt `fileName` into `map` (sized for
// the run; with rotated copies, unitBits > 0, in units of 2^-unitBits
// molecule), as readBackResults reads every map: "" when it was read whole,
// otherwise the refusal. `rounded` is set when a count was written rounded.
std::string readImageFile(const std::string& fileName, CountGrid& map, int unitBits, bool& rounded);

// The fields of a line cut at `delimiter`; a last piece that is empty (the
// line ends with the delimiter) is no field.
std::vector<std::string> splitFields(const std::string& line, char delimiter);

}  // namespace tubeflow
