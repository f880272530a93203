#include "engine/input/memory_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "physics/substrate_maps.h"

namespace tubeflow {

namespace {

std::string gigabytes(double bytes) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

// The bytes that the run's tallies take: the maps of the placements in use
// (twice with copies: their second moments are maps of their own), the two
// angular histograms and the per-plane arrays (the plane positions twice, in
// the configuration and in the tallies).
double runMemoryBytes(const RunConfiguration& c, bool withCopies) {
    using Cell = decltype(CountGrid::cells)::value_type;
    const double mapCells = (withCopies ? 2.0 : 1.0) * static_cast<double>(c.ConfigurationCount) * c.MapCells *
                            static_cast<double>(c.MapCells);
    const double histogramCells = 2.0 * 3.0 * c.AngleBinCount;
    const double perPlane = 8.0 * c.ProfilePlaneCount;
    return (mapCells + histogramCells) * sizeof(Cell) + perPlane * sizeof(double);
}

double physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return HUGE_VAL;  // unknown: the allocations themselves are checked
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

// The address space this process may take (ulimit -v), HUGE_VAL without a limit.
double addressSpaceLimitBytes() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return HUGE_VAL;
    return static_cast<double>(limit.rlim_cur);
}

// Which bound refused the memory: the address-space limit of the process
// when it is the smaller, else the machine's memory.
std::string memoryBound(double needed) {
    const double limit = addressSpaceLimitBytes();
    const double physical = physicalMemoryBytes();
    if (limit < physical) {
        return "the address-space limit of this process (ulimit -v) is " + gigabytes(limit) +
               (needed < limit ? ", with what the program itself takes" : "");
    }
    return "this machine has " + gigabytes(physical) + (needed < physical ? ", not enough of it free" : "");
}

}  // namespace

std::string memoryRefusal(const RunConfiguration& c, const std::string& fileName, bool withCopies) {
    const double needed = runMemoryBytes(c, withCopies);
    return fileName + ": not enough memory for " + std::to_string(c.ConfigurationCount) +
           " substrate maps of MapCells " + std::to_string(c.MapCells) + " by " + std::to_string(c.MapCells) +
           " cells" + (withCopies ? " with the maps of their copies' second moments (--copies)" : "") + " and " +
           std::to_string(c.ProfilePlaneCount) + " sampling planes (" + gigabytes(needed) + " needed, " +
           memoryBound(needed) + ")";
}

void checkRunMemory(const RunConfiguration& c, const std::string& fileName, bool withCopies) {
    if (runMemoryBytes(c, withCopies) > physicalMemoryBytes()) throw InputError(memoryRefusal(c, fileName, withCopies));
}

}  // namespace tubeflow
