#pragma once
// The batches of the criterion region (RegionBatches, results/tallies.h):
// their size, the counting of molecules into them in index order, and the
// file that holds them, Batches_Region.txt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

constexpr const char* RegionBatchesFileName = "Batches_Region.txt";
constexpr const char* RegionBatchesHeading =
    "REGION COUNTS PER BATCH OF MOLECULES: MOLECULES ENTERED, TRANSMITTED, THEN EACH PLACEMENT'S REGION CELLS ROW "
    "AFTER ROW";

// The most batches held, and the fewest: the batches fill between half and
// all of them, so that the jackknife over them has 64 to 128 (at least 8 to
// 16 where the region's cells of every placement would take more than
// BatchValueBudget values).
constexpr std::size_t MostBatches = 128;
constexpr std::size_t FewestBatches = 16;
constexpr std::size_t BatchValueBudget = std::size_t{1} << 22;
std::size_t batchCapacity(int placements, std::size_t regionCells);

// Empty batches of span 1 over the region's cells (first and last row,
// first and last column) for that many placements.
void startRegionBatches(RegionBatches& batches, const std::array<std::int32_t, 4>& cells, int placements);

// Merges neighbouring batches pairwise: the span doubles.
void mergeBatches(RegionBatches& batches);

// The row of the batch that holds molecule `index`, merging first until one
// does.
inline double* batchRow(RegionBatches& batches, std::uint64_t index) {
    while (index / batches.span >= batches.capacity()) mergeBatches(batches);
    return batches.counts.data() + (index / batches.span) * batches.width();
}

// Counts molecules first .. first + count - 1 as entered.
void addEnteredMolecules(RegionBatches& batches, std::uint64_t first, std::uint64_t count);

// The batches that hold molecules: up to the last one whose count of
// entered molecules is not 0.
std::size_t batchesInUse(const RegionBatches& batches);

// Writes Path's Batches_Region.txt: the heading, a line "Span S Batches N
// Placements P Cells ROW0 ROW1 COLUMN0 COLUMN1" and the N batches in use,
// one line each of their width() counts; for a set that holds no batches
// (a run of it kept none) the line "None" instead. Returns false when the
// file could not be written (the cause on standard error).
bool writeRegionBatches(const std::string& Path, const RegionBatches& batches, ResultSet* set = nullptr);

// What a continued run finds in Batches_Region.txt.
struct BatchesReadBack {
    std::string refusal;      // "" unless the file is damaged: the line naming it
    bool none = false;        // the file says the set holds no batches
    bool otherRegion = false;  // they are over other cells or placements than `batches` is made for
    std::string held;         // the region and placements the file holds, in words, when otherRegion
};

// Reads Path's Batches_Region.txt into `batches`, made by startRegionBatches
// for this run's region and placements. Each count must be a whole number,
// or with rotated copies (unitBits > 0) a multiple of 2^-unitBits, the
// batches of molecules entered full but for the last, TR their transmitted
// sum and MolNum their entered one.
BatchesReadBack readRegionBatches(const std::string& Path, RegionBatches& batches, int unitBits, double TR,
                                  double MolNum);

}  // namespace tubeflow
