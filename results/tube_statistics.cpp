#include "results/tube_statistics.h"

#include <cmath>
#include <iomanip>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

void writeCoefficientLine(std::ostream& out, const std::string& label, double count, double total,
                          double squares, double totalSquares, double products) {
    const double p = count / total;
    out << label << unsignedZero(p);
    // A count of zero has no error part; the count decides, not p or the total.
    if (count > 0) {
        const double q = std::isnan(squares) ? p : squares / total;  // mean square weight per trial
        // The standard error of p over `total` trials.
        const double s = std::isnan(totalSquares) ? std::sqrt((q - p * p) * (1 / total))
                                                  : std::sqrt(ratioVariance(p, q, products / total,
                                                                            totalSquares / total, total));
        const double r = (100 / p) * s;                         // relative to p, in percent
        out << " ste " << unsignedZero(s) << " (" << unsignedZero(r) << "%)";
    }
    out << std::endl;
}

namespace {

// A count as the file writes it: with the stream's six significant digits,
// or in full (a sum of copy weights with its finite decimal expansion).
struct CountText {
    double count;
    bool exact;
};

std::ostream& operator<<(std::ostream& out, CountText c) {
    if (!c.exact) return out << unsignedZero(c.count);
    return out << exactCount(c.count);
}

}  // namespace

bool writeTubeStatistics(const std::string& Path, const RunTallies& t, double elapsedSeconds, bool exactCounts) {
    const auto n = [exactCounts](double count) { return CountText{count, exactCounts}; };
    const double TR = t.TR, TRH = t.TRH, BS = t.BS, UT = t.UT, TC = t.TC, MC = t.MC;
    const double TR_LMC = t.TR_LMC, TR_LTC = t.TR_LTC, TR_DFT = t.TR_DFT;
    const double MolNum = UT + BS + TR + TRH;
    ResultFile file(resultFileName(Path, "Statistics_Tube.txt"));
    writtenFileList() << file.name() << std::endl;
    std::ostream& out = file.stream();
    out.precision(6);

    out << "STATISTICS INSIDE THE TUBE" << std::endl;
    out << std::endl;
    out << "Elapsed Time = " << unsignedZero(elapsedSeconds) << " sec" << std::endl;
    out << std::endl;
    out << "TR: " << n(TR) << std::endl;
    out << "TRH: " << n(TRH) << std::endl;
    out << "BS: " << n(BS) << std::endl;
    out << "UT: " << n(UT) << std::endl;
    out << "TC: " << n(TC) << std::endl;
    out << "MC: " << n(MC) << std::endl;
    out << "MolNum: " << n(MolNum) << std::endl;
    out << "TR_LMC: " << n(TR_LMC) << std::endl;
    out << "TR_LTC: " << n(TR_LTC) << std::endl;
    out << "TR_DFT: " << n(TR_DFT) << std::endl;
    out << std::endl;
    out << "Number of molecules computed = " << n(MolNum) << std::endl;
    // With walking copies a molecule's weight in an end lies between 0 and 1:
    // the errors come from the second moments.
    const bool weighted = t.tubeUnitBits > 0;
    writeCoefficientLine(out, "Transmission Coefficient = ", TR, MolNum, weighted ? t.TR2 : NAN);
    writeCoefficientLine(out, "Transmission through hole Coefficient = ", TRH, MolNum, weighted ? t.TRH2 : NAN);
    writeCoefficientLine(out, "Backscatter Coefficient = ", BS, MolNum, weighted ? t.BS2 : NAN);
    writeCoefficientLine(out, "Uptake Coefficient = ", UT, MolNum, weighted ? t.UT2 : NAN);
    out << "Mean tube collisions per molecule = " << unsignedZero(TC / MolNum) << std::endl;
    out << "Mean molecule collision per molecule = " << unsignedZero(MC / MolNum) << std::endl;
    out << std::endl;
    out << "STATISTICS AT TUBE EXIT" << std::endl;
    out << "Number of molecules transmitted = " << n(TR) << std::endl;
    // The exit classes are fractions of the transmitted molecules.
    writeCoefficientLine(out, "LMC Coefficient = ", TR_LMC, TR);
    writeCoefficientLine(out, "LTC Coefficient = ", TR_LTC, TR);
    writeCoefficientLine(out, "DFT Coefficient = ", TR_DFT, TR);
    out << std::endl;
    return file.commit();
}

}  // namespace tubeflow
