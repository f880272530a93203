#include "engine/loop/error_target.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace tubeflow {

namespace {

constexpr double Infinite = std::numeric_limits<double>::infinity();


// A relative error in percent, three significant digits.
std::string percentText(double relativeError) {
    if (std::isinf(relativeError)) return "infinite";
    std::ostringstream text;
    text.precision(3);
    text << 100.0 * relativeError << " %";
    return text.str();
}

}  // namespace

double windowCount(const CountGrid& map, const RunConfiguration& c) {
    const std::int64_t h = c.AngularWindowSize / 2;
    const std::int64_t rows = map.rows;
    const std::int64_t columns = map.columns;
    const std::int64_t r0 = std::max<std::int64_t>(0, c.AngularWindowRow - h);
    const std::int64_t r1 = std::min<std::int64_t>(rows - 1, c.AngularWindowRow + h);
    const std::int64_t c0 = std::max<std::int64_t>(0, c.AngularWindowColumn - h);
    const std::int64_t c1 = std::min<std::int64_t>(columns - 1, c.AngularWindowColumn + h);
    double count = 0.0;
    for (std::int64_t r = r0; r <= r1; ++r) {
        for (std::int64_t col = c0; col <= c1; ++col) {
            count += static_cast<double>(map.cells[static_cast<std::size_t>(r * columns + col)]);
        }
    }
    return count;
}

ErrorTarget makeErrorTarget(double relativeError, std::int32_t TargetTransmitted) {
    ErrorTarget target;
    target.relativeError = relativeError;
    const std::int64_t onePercent = (std::max<std::int64_t>(TargetTransmitted, 0) + 99) / 100;
    target.checkInterval = std::clamp<std::int64_t>(onePercent, 1, 1000);
    return target;
}

ErrorCounts errorCountsOf(const RunConfiguration& c, const RunTallies& t) {
    ErrorCounts counts;
    counts.TR = t.TR;
    counts.MolNum = t.UT + t.BS + t.TR + t.TRH;
    counts.ConfigurationCount = std::clamp(c.ConfigurationCount, 0, MaxConfigurations);
    for (int k = 0; k < counts.ConfigurationCount && static_cast<std::size_t>(k) < t.Maps.size(); ++k) {
        counts.windows[static_cast<std::size_t>(k)] =
            std::ldexp(windowCount(t.Maps[static_cast<std::size_t>(k)], c), -t.unitBits);
    }
    return counts;
}

RunErrors relativeErrors(const ErrorCounts& counts) {
    RunErrors errors;
    // s = sqrt((p - p p) / N) and s / p, as the coefficient line computes them.
    if (counts.TR > 0.0 && counts.MolNum > 0.0) {
        const double p = counts.TR / counts.MolNum;
        const double s = std::sqrt((p - p * p) * (1 / counts.MolNum));
        errors.transmission = s / p;
    } else {
        errors.transmission = Infinite;
    }
    for (int k = 0; k < counts.ConfigurationCount; ++k) {
        const double n = counts.windows[static_cast<std::size_t>(k)];
        const double error = n > 0.0 ? 1.0 / std::sqrt(n) : Infinite;
        if (errors.worstPlacement < 0 || error > errors.worstWindow) {
            errors.worstWindow = error;
            errors.worstPlacement = k;
        }
    }
    return errors;
}

void reportErrorTarget(std::ostream& console, const ErrorTarget& target, const ErrorCounts& counts,
                       std::int64_t transmitted, std::int32_t TargetTransmitted, bool interrupted) {
    const RunErrors errors = relativeErrors(counts);
    const bool met = meetsErrorTarget(errors, target.relativeError);
    std::ostringstream line;
    if (interrupted) {
        line << "The run was interrupted " << (met ? "with" : "before") << " the target error of "
             << percentText(target.relativeError);
    } else if (met && transmitted == 0 && TargetTransmitted > 0) {
        line << "The earlier run already meets the target error of " << percentText(target.relativeError)
             << ", so this run added no molecule";
    } else if (met && transmitted < TargetTransmitted) {
        line << "The target error of " << percentText(target.relativeError) << " ended the run after " << transmitted
             << " of at most " << TargetTransmitted << " transmitted molecules";
    } else if (met) {
        line << "TargetTransmitted ended the run after " << transmitted << " transmitted molecules, with the target error of "
             << percentText(target.relativeError) << " reached";
    } else {
        line << "TargetTransmitted ended the run after " << transmitted << " transmitted molecules, before the target error of "
             << percentText(target.relativeError) << " was reached";
    }
    line << ": relative standard error " << percentText(errors.transmission) << " of the transmission coefficient";
    if (errors.worstPlacement >= 0) {
        line << ", at most " << percentText(errors.worstWindow) << " of the flux over the angular window (placement "
             << errors.worstPlacement + 1 << " of " << counts.ConfigurationCount << ", "
             << static_cast<long long>(counts.windows[static_cast<std::size_t>(errors.worstPlacement)])
             << " molecules in its window)";
    }
    console << line.str() << "." << std::endl;
}

}  // namespace tubeflow
