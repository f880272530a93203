/*
 * Keeps counts per batch of consecutive molecules in a table of fixed size: when an index lies
 * past the last row, neighbouring rows are added together and the span doubles, so a run of
 * unknown length fits. Column 0 of a row counts the molecules entered, and the writer relies on it
 * to find the last row in use.
 */
#include "results/region_batches.h"

#include <algorithm>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"
#include "results/text_buffer.h"

namespace tubeflow {

std::size_t batchCapacity(int placements, std::size_t regionCells) {
    const std::size_t width = 2 + static_cast<std::size_t>(std::max(placements, 0)) * regionCells;
    const std::size_t fits = BatchValueBudget / width;
    // Made even because mergeBatches pairs the rows: a width of 100002 fits 41 times and gives 40.
    // The lower clamp may exceed the budget.
    return std::clamp<std::size_t>(fits - fits % 2, FewestBatches, MostBatches);
}

void startRegionBatches(RegionBatches& batches, const std::array<std::int32_t, 4>& cells, int placements) {
    batches.cells = cells;
    batches.placements = placements;
    batches.span = 1;
    batches.counts.assign(batchCapacity(placements, batches.regionCells()) * batches.width(), 0.0);
}

void mergeBatches(RegionBatches& batches) {
    const std::size_t width = batches.width();
    const std::size_t half = batches.capacity() / 2;
    double* row = batches.counts.data();
    for (std::size_t b = 0; b < half; ++b) {
        // Merging in place is sound because row b is written from rows 2b and 2b + 1, so no row
        // still to be read is overwritten. A row pointer taken before a merge belongs to another
        // batch afterwards.
        const double* first = row + 2 * b * width;
        const double* second = first + width;
        for (std::size_t j = 0; j < width; ++j) row[b * width + j] = first[j] + second[j];
    }
    std::fill(batches.counts.begin() + static_cast<std::ptrdiff_t>(half * width), batches.counts.end(), 0.0);
    batches.span *= 2;
}

void addEnteredMolecules(RegionBatches& batches, std::uint64_t first, std::uint64_t count) {
    // With first 0 and count 0 the index below would wrap to the largest value.
    if (count == 0) return;
    batchRow(batches, first + count - 1);  // merged until the last one fits
    for (std::uint64_t at = first; at < first + count;) {
        // Cuts the range at batch borders: with span 4, molecules 6 to 12 add 2 to batch 1, 4 to
        // batch 2 and 1 to batch 3.
        const std::uint64_t next = std::min(first + count, (at / batches.span + 1) * batches.span);
        batchRow(batches, at)[0] += static_cast<double>(next - at);
        at = next;
    }
}

std::size_t batchesInUse(const RegionBatches& batches) {
    std::size_t used = 0;
    for (std::size_t b = 0; b < batches.capacity(); ++b) {
        if (batches.counts[b * batches.width()] != 0.0) used = b + 1;
    }
    return used;
}

bool writeRegionBatches(const std::string& Path, const RegionBatches& batches, ResultSet* set) {
    ResultFile file(resultFileName(Path, RegionBatchesFileName), set);
    std::cout << file.name() << std::endl;
    TextBuffer text;
    text.put(RegionBatchesHeading).put('\n');
    if (!batches.held()) {
        text.put("None\n");
    } else {
        const std::size_t used = batchesInUse(batches);
        text.put("Span ").put(std::to_string(batches.span)).put(" Batches ").put(std::to_string(used));
        text.put(" Placements ").put(std::to_string(batches.placements)).put(" Cells");
        for (const std::int32_t bound : batches.cells) text.put(' ').put(std::to_string(bound));
        text.put('\n');
        const std::size_t width = batches.width();
        for (std::size_t b = 0; b < used; ++b) {
            const double* row = batches.counts.data() + b * width;
            for (std::size_t j = 0; j < width; ++j) {
                if (j > 0) text.put(' ');
                text.exactCount(row[j], 6);
            }
            text.put('\n');
        }
    }
    file.write(text.text());
    // With a set, true means that the temporary is written; the file itself is replaced when the
    // set is published.
    return file.commit();
}

}  // namespace tubeflow
