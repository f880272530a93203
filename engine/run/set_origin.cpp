/*
 * Decides whether an earlier result set may be continued and at which molecule a parallel run then
 * starts. checkSetOrigin reads the run log and Molecules.txt; with a log, checkLogAgainstSet
 * compares its sums with the set's counts and its last parallel run with Molecules.txt. Without a
 * log, Molecules.txt is held directly against the counts and the key of the recorded seeds. A
 * disagreement ends in an InputError, and the start index is worked out last, from what the checks
 * let through.
 */
#include "engine/run/set_origin.h"

#include <algorithm>
#include <cstdio>

#include "engine/input/parameters.h"
#include "results/format.h"

namespace tubeflow {

namespace {

// Each word is padded to eight hex digits: {1, 255} gives "0x00000001 0x000000ff", 21 characters
// and the terminator in a buffer of 32.
std::string keyText(const PhiloxKey& key) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x 0x%08x", key[0], key[1]);
    return text;
}

// Ends each refusal worded here. It promises untouched files, so these checks have to stay ahead
// of a run's first write.
const char* const Refusing = "; refusing to continue the earlier run, every file is left as it was";

// The log must account for every molecule of the set, and its last parallel
// run must end where Molecules.txt says the next one starts. A set with a log
// was written by a version that writes every count exactly, so counts
// rounded to six digits do not excuse a difference.
void checkLogAgainstSet(const std::string& Path, const SetOrigin& origin, double MolNum, double TR) {
    const std::string log = resultFileName(Path, RunLogFileName);
    const std::string marker = resultFileName(Path, "Statistics_export_Config1.txt");
    const std::string indexFile = resultFileName(Path, MoleculeIndexFileName);
    double molecules = 0;
    double transmitted = 0;
    for (const RunLogLine& line : origin.log.lines) {
        molecules += line.molecules;
        transmitted += line.transmitted;
    }
    // Both sums must match exactly: runs of 1000 and 500 molecules pass with MolNum 1500 and are
    // refused with 1499. A log without lines passes only when MolNum and TR are both 0.
    if (molecules != MolNum || transmitted != TR) {
        throw InputError(log + " and " + marker + " do not belong to one set: the runs of the log added " +
                         countText(molecules) + " molecules, " + countText(transmitted) +
                         " transmitted, but the set counts MolNum = " + countText(MolNum) + ", TR = " +
                         countText(TR) + Refusing);
    }
    const std::size_t last = lastParallelLine(origin.log);
    if (last == 0) {
        if (origin.index.present) {
            throw InputError(indexFile + " is there, but " + log +
                             " records no run of the parallel mode: the file is not of this set; remove it" +
                             Refusing);
        }
        return;
    }
    const RunLogLine& line = origin.log.lines[last - 2];
    if (!origin.index.present) {
        throw InputError(indexFile + " is missing, but " + log + " line " + std::to_string(last) +
                         " records a run of the parallel mode up to molecule " + std::to_string(line.nextMolecule) +
                         ": without it a run would repeat the set's molecules; put it back, or continue with "
                         "tubeflow --threads N --start-after-set, which starts after every molecule the set counts" +
                         Refusing);
    }
    // Philox numbers depend on the key as well as the counter, so the same index under another key
    // would not continue the same streams.
    if (origin.index.nextMolecule != line.nextMolecule || origin.index.key != line.key) {
        throw InputError(indexFile + " gives the next molecule " + std::to_string(origin.index.nextMolecule) +
                         " (key " + keyText(origin.index.key) + "), but " + log + " line " + std::to_string(last) +
                         " ends the set's parallel molecules at " + std::to_string(line.nextMolecule) + " (key " +
                         keyText(line.key) + "): molecules would be run twice or skipped" + Refusing);
    }
}

}  // namespace

SetOrigin checkSetOrigin(const std::string& Path, double MolNum, double TR, bool rounded, const Options& options,
                         const std::array<std::uint32_t, 2>* summaryKey) {
    SetOrigin origin;
    origin.log = readRunLog(Path);
    if (!origin.log.error.empty()) throw InputError(origin.log.error);
    origin.index = readMoleculeIndex(Path);
    if (!origin.index.error.empty()) throw InputError(origin.index.error);
    const std::string indexFile = resultFileName(Path, MoleculeIndexFileName);
    // Goes only into refusals that --start-after-set lifts; each of them is conditional on
    // !options.startAfterSet.
    const std::string explicitStart =
        "; a set of an older version is continued deliberately with tubeflow --threads N --start-after-set, which "
        "starts the parallel streams at molecule MolNum, after every molecule the set counts";
    // Every version that names the copies in Molecules.txt keeps the run log.
    if (!origin.log.present && origin.index.present && origin.index.copies > 0 && !options.startAfterSet) {
        throw InputError(resultFileName(Path, RunLogFileName) + " is missing, but " + indexFile +
                         " names rotated copies (Copies: " + std::to_string(origin.index.copies) +
                         "), which only versions that log every run in it write: the set is not whole, and "
                         "which molecules it counts cannot be checked" + explicitStart + Refusing);
    }
    if (origin.log.present) {
        checkLogAgainstSet(Path, origin, MolNum, TR);
    } else if (origin.index.present && !rounded && static_cast<double>(origin.index.nextMolecule) != MolNum &&
               !options.startAfterSet) {
        // Without a log the set is taken as parallel from molecule 0 on, so the next index must
        // equal MolNum. Against MolNum 1000, an index of 800 would repeat 200 molecules and one of
        // 1200 would skip 200. A rounded MolNum cannot show this.
        throw InputError(indexFile + " gives the next molecule " + std::to_string(origin.index.nextMolecule) +
                         " but the set counts MolNum = TR + TRH + BS + UT = " + countText(MolNum) +
                         " molecules: molecules would be run twice or skipped" + explicitStart + Refusing);
    } else if (origin.index.present && !rounded && summaryKey != nullptr && origin.index.key != *summaryKey &&
               !options.startAfterSet) {
        // The counts agree, so the set's last run was of the parallel mode
        // and wrote this file with the key of its seeds.
        throw InputError(indexFile + " names the key " + keyText(origin.index.key) + ", but the seeds that " +
                         resultFileName(Path, "Simulation_Summary.txt") + " records for the set's last run give " +
                         keyText(*summaryKey) + ": the file is not of this set, and molecules would be run twice or "
                         "skipped" + explicitStart + Refusing);
    } else if (!origin.index.present && options.parallel && !options.startAfterSet) {
        // Reached with neither file, and only for a parallel run: the reference mode takes no
        // start index from here and goes on.
        throw InputError("tubeflow: the set in " + (Path.empty() ? std::string("the working directory") : Path) +
                         " has neither " + RunLogFileName + " nor " + MoleculeIndexFileName +
                         ", so which generator made its molecules cannot be told: a parallel run could repeat them" +
                         explicitStart + Refusing);
    }
    if (!options.parallel) return origin;
    const std::uint64_t next = origin.index.present ? origin.index.nextMolecule : 0;
    if (options.startAfterSet) {
        // Neither number alone will do. With MolNum = 8000, a `next` of 5000 starts the run at
        // 8000 and a `next` of 9000 starts it at 9000, so no index below either is used again.
        origin.firstMolecule = std::max(next, static_cast<std::uint64_t>(MolNum));
        origin.note = "--start-after-set: this run starts at molecule " + std::to_string(origin.firstMolecule) +
                      ", after every molecule the set counts.";
    } else {
        origin.firstMolecule = next;
        // Only a set whose log has no parallel run gets here without an index, as the other cases
        // were refused above; molecule 0 is then still unused.
        if (!origin.index.present) {
            origin.note = "The earlier runs were of the reference mode (" + std::string(RunLogFileName) +
                          "): this run starts at molecule 0 of the parallel streams.";
        }
    }
    return origin;
}

}  // namespace tubeflow
