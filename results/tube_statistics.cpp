#include "results/tube_statistics.h"

#include <cmath>
#include <iomanip>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

double standardError(const Coefficient& c) {
    const double p = c.count / c.total;
    const double q = std::isnan(c.squares) ? p : c.squares / c.total;  // mean square weight per trial
    if (std::isnan(c.totalSquares)) return std::sqrt((q - p * p) * (1 / c.total));
    return std::sqrt(ratioVariance(p, q, c.products / c.total, c.totalSquares / c.total, c.total));
}

Coefficient tubeCoefficient(const RunTallies& t, TubeEnd end) {
    const double MolNum = t.UT + t.BS + t.TR + t.TRH;
    // With walking copies a molecule's weight in an end lies between 0 and 1:
    // the errors come from the second moments.
    const bool weighted = t.tubeUnitBits > 0;
    switch (end) {
        case TubeEnd::Transmission: return {t.TR, MolNum, weighted ? t.TR.squares : NAN};
        case TubeEnd::Hole: return {t.TRH, MolNum, weighted ? t.TRH.squares : NAN};
        case TubeEnd::Backscatter: return {t.BS, MolNum, weighted ? t.BS.squares : NAN};
        case TubeEnd::Uptake: return {t.UT, MolNum, weighted ? t.UT.squares : NAN};
        // The exit classes are fractions of the transmitted molecules.
        case TubeEnd::LMC: return {t.TR_LMC, t.TR};
        case TubeEnd::LTC: return {t.TR_LTC, t.TR};
        default: return {t.TR_DFT, t.TR};
    }
}

Coefficient substrateCoefficient(const RunTallies& t, int placement, SubstrateShare share) {
    const auto i = static_cast<std::size_t>(placement);
    const bool copies = t.unitBits > 0;
    // Every share is taken over the transmitted molecules. With walking
    // copies TR is a sum of weights as well.
    const double TR2 = t.tubeUnitBits > 0 ? t.TR.squares : NAN;
    switch (share) {
        case SubstrateShare::LIS: return {t.LIS[i], t.TR, copies ? t.LIS.squares[i] : NAN, TR2, t.LIS.withTR[i]};
        case SubstrateShare::LOS: return {t.LOS[i], t.TR, copies ? t.LOS.squares[i] : NAN, TR2, t.LOS.withTR[i]};
        default: return {t.DB[i], t.TR, copies ? t.DB.squares[i] : NAN, TR2, t.DB.withTR[i]};
    }
}

void writeCoefficientLine(std::ostream& out, const std::string& label, const Coefficient& c) {
    const double p = c.count / c.total;
    out << label << unsignedZero(p);
    // A count of zero has no error part; the count decides, not p or the total.
    if (c.count > 0) {
        const double s = standardError(c);  // the standard error of p over `total` trials
        const double r = (100 / p) * s;     // relative to p, in percent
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

bool writeTubeStatistics(const std::string& Path, const RunTallies& t, double elapsedSeconds, bool exactCounts,
                         ResultSet* set) {
    const auto n = [exactCounts](double count) { return CountText{count, exactCounts}; };
    const double TR = t.TR, TRH = t.TRH, BS = t.BS, UT = t.UT, TC = t.TC, MC = t.MC;
    const double TR_LMC = t.TR_LMC, TR_LTC = t.TR_LTC, TR_DFT = t.TR_DFT;
    const double MolNum = UT + BS + TR + TRH;
    ResultFile file(resultFileName(Path, "Statistics_Tube.txt"), set);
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
    writeCoefficientLine(out, "Transmission Coefficient = ", tubeCoefficient(t, TubeEnd::Transmission));
    writeCoefficientLine(out, "Transmission through hole Coefficient = ", tubeCoefficient(t, TubeEnd::Hole));
    writeCoefficientLine(out, "Backscatter Coefficient = ", tubeCoefficient(t, TubeEnd::Backscatter));
    writeCoefficientLine(out, "Uptake Coefficient = ", tubeCoefficient(t, TubeEnd::Uptake));
    out << "Mean tube collisions per molecule = " << unsignedZero(TC / MolNum) << std::endl;
    out << "Mean molecule collision per molecule = " << unsignedZero(MC / MolNum) << std::endl;
    out << std::endl;
    out << "STATISTICS AT TUBE EXIT" << std::endl;
    out << "Number of molecules transmitted = " << n(TR) << std::endl;
    writeCoefficientLine(out, "LMC Coefficient = ", tubeCoefficient(t, TubeEnd::LMC));
    writeCoefficientLine(out, "LTC Coefficient = ", tubeCoefficient(t, TubeEnd::LTC));
    writeCoefficientLine(out, "DFT Coefficient = ", tubeCoefficient(t, TubeEnd::DFT));
    out << std::endl;
    return file.commit();
}

}  // namespace tubeflow
