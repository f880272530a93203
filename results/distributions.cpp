#include "results/distributions.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <cstdint>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

namespace {

// Rows of the angular histograms, one per exit class.
constexpr int ClassLMC = 0;
constexpr int ClassLTC = 1;
constexpr int ClassDFT = 2;

}  // namespace

bool writeAngularDistribution(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    const CountGrid& ZenithHistogram = t.ZenithHistogram;
    const CountGrid& AzimuthHistogram = t.AzimuthHistogram;
    const int a = c.AngleBinWidth;
    int B = a > 0 ? 360 / a : 0;
    // Never past the histograms, which the run sizes to exactly B bins of
    // three classes.
    if (ZenithHistogram.rows < 3 || AzimuthHistogram.rows < 3) B = 0;
    B = std::min({B, ZenithHistogram.columns, AzimuthHistogram.columns});
    const CountGrid& Z = ZenithHistogram;
    const CountGrid& A = AzimuthHistogram;

    ResultFile file(resultFileName(Path, "AngularDistributionHistogram.txt"), set);
    writtenFileList() << file.name() << std::endl;
    std::ostream& out = file.stream();
    out.precision(6);
    out << "Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC ZenithDFT AzimuthDFT ZenithAll AzimuthAll" << std::endl;
    for (int j = 0; j < B; ++j) {
        // The class sums are integer sums, written as doubles.
        const double ZenithAll =
            static_cast<double>(static_cast<std::int64_t>(Z.at(ClassDFT, j)) + Z.at(ClassLTC, j) + Z.at(ClassLMC, j));
        const double AzimuthAll =
            static_cast<double>(static_cast<std::int64_t>(A.at(ClassDFT, j)) + A.at(ClassLTC, j) + A.at(ClassLMC, j));
        // The bin centre, in single precision.
        const float angle = static_cast<float>((j + 1) * a) - static_cast<float>(a) * 0.5f;
        // With rotated copies the cells count units of 2^-unitBits molecule.
        const int u = t.unitBits;
        out << angle << ' ' << exactUnits(Z.at(ClassLMC, j), u) << ' ' << exactUnits(A.at(ClassLMC, j), u) << ' '
            << exactUnits(Z.at(ClassLTC, j), u) << ' ' << exactUnits(A.at(ClassLTC, j), u) << ' '
            << exactUnits(Z.at(ClassDFT, j), u) << ' ' << exactUnits(A.at(ClassDFT, j), u) << ' '
            << exactCount(std::ldexp(ZenithAll, -u)) << ' ' << exactCount(std::ldexp(AzimuthAll, -u)) << std::endl;
    }
    return file.commit();
}

bool writePressureDistribution(const std::string& Path, const RunConfiguration& c, const RunTallies& t,
                               ResultSet* set) {
    const std::vector<double>& PlanePositions = c.PlanePositions;
    const std::vector<double>& BSflux = t.BSflux;
    const std::vector<double>& MFPsampling = t.MFPsampling;
    const std::vector<double>& MFPsectionCount = t.MFPsectionCount;
    const std::vector<double>& TubeCollCounter = t.TubeCollCounter;
    const std::vector<double>& CollisionCounter = t.CollisionCounter;
    const double BS = t.BS;
    // Every molecule computed entered through the first plane (z = 0), which
    // the crossing count never counts toward larger z.
    std::vector<double> TRflux = t.TRflux;
    if (!TRflux.empty()) TRflux[0] = t.TR + TRflux[0] + t.TRH + t.BS + t.UT;

    // Never past the per-plane arrays, which the run sizes to ProfilePlaneCount.
    const std::size_t planes = c.ProfilePlaneCount > 0 ? static_cast<std::size_t>(c.ProfilePlaneCount) : 0;
    const std::size_t m = std::min({planes, PlanePositions.size(), TRflux.size(), BSflux.size(), MFPsampling.size(),
                                    MFPsectionCount.size(), TubeCollCounter.size(), CollisionCounter.size()});

    ResultFile file(resultFileName(Path, "PressureDistribution.txt"), set);
    writtenFileList() << file.name() << std::endl;
    std::ostream& out = file.stream();
    out.precision(6);
    out << "Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm MFPsectionCount TubeCollCounter CollisionCounter"
        << std::endl;
    for (std::size_t j = 0; j < m; ++j) {
        const double Netflux = TRflux[j] - BSflux[j];
        const double BSfluxNorm = BS != 0 ? BSflux[j] / BS : 0.0;
        const double MFPsamplingNorm = MFPsectionCount[j] != 0 ? MFPsampling[j] / MFPsectionCount[j] : 0.0;
        // The counts of crossings and collisions in full; the position and
        // BSfluxNorm in the general format; MFPsamplingNorm, the mean path
        // per flight of the section, with 17 digits, so that a continued run
        // takes back the path length MFPsampling exactly (results/read_back.cpp).
        out << unsignedZero(PlanePositions[j]) << ' ' << exactCount(TRflux[j]) << ' ' << exactCount(BSflux[j]) << ' '
            << exactCount(Netflux) << ' ' << unsignedZero(BSfluxNorm) << ' ' << std::setprecision(17)
            << unsignedZero(MFPsamplingNorm) << std::setprecision(6) << ' ' << exactCount(MFPsectionCount[j]) << ' '
            << exactCount(TubeCollCounter[j]) << ' ' << exactCount(CollisionCounter[j]) << std::endl;
    }
    return file.commit();
}

}  // namespace tubeflow
