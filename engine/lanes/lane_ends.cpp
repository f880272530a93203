// The scalar side paths of the lanes: each runs once per molecule (or per
// full record), not per flight, with the scalar walk's own functions.

#include <cstdint>

#include "engine/lanes/lane_walk.h"

namespace tubeflow {

// Every lane gets its own path and starts parked, so a walker is in a defined state before its
// first molecule.
LaneWalker::LaneWalker(const RunGeometry& geometry) {
    for (int i = 0; i < MaxLanes; ++i) {
        paths.push_back(makeMoleculePath(geometry));
        lanes::parkLane(*this, i);
    }
    // Asked of the first path alone, since all paths are made from the same geometry.
    counts.on = countsInLanes(paths[0].later, paths[0].profile);
    exits.reserve(4096);
    exitCells.reserve(4096);
}

// Without copies the lanes can be used for any configuration; with them, only where copiesAreExact
// holds.
bool walksInLanes(const RunConfiguration& c, int copies) { return copies == 0 || copiesAreExact(c); }

namespace {

// A lane's stream of draws (or of pairs) at its first draw, from block
// `blocks` on, or parked: holding draws, so that it makes no block.
void startDraws(LaneDraws& s, int lane, std::uint64_t blocks, bool parked = false) {
    // The 0.5 is filler. A lane with nothing queued makes a block before it draws, which
    // overwrites the first two places.
    for (int j = 0; j < DrawsAhead; ++j) s.next[j][lane] = 0.5;
    s.queued[lane] = parked ? DrawsAhead : 0;
    s.blocks[lane] = blocks;
}

void startPairs(LanePairs& s, int lane, bool parked = false) {
    for (int j = 0; j < DrawsAhead; ++j) s.first[j][lane] = s.second[j][lane] = 0.5;
    s.queued[lane] = parked ? DrawsAhead : 0;
    s.blocks[lane] = 0;
}

// Where lane `lane`'s SurfaceStream stands. Of the pairs still queued, an
// odd one is the spare of the last block drawn from; two more are a block
// made ahead and not drawn from.
StreamPosition surfaceStreamOf(const LaneMolecules& l, int lane) {
    // With 7 blocks made and 3 pairs queued, one pair is a spare and two are an untouched block,
    // so the stream stands at 6 blocks with a spare. With 2 queued it stands at 6 without one, and
    // with 1 queued at 7 with one.
    const std::uint64_t queued = l.queued[lane];
    StreamPosition surface;
    surface.blocks = l.blocks[lane] - (queued >= 2 ? 1 : 0);
    surface.spare32Held = queued % 2 == 1;
    // Copied whether or not a spare is held; spare32Held says if it counts.
    surface.spare32 = {l.queueFirst[0][lane], l.queueSecond[0][lane]};
    return surface;
}

// A lane's stream of draws (or of pairs) where the scalar walk left it.
void takeDraws(LaneDraws& s, int lane, const StreamPosition& p) {
    // A held spare goes to the front of the queue, so it is drawn before anything from the next
    // block, as in the scalar walk.
    s.next[0][lane] = p.spare;
    s.queued[lane] = p.spareHeld ? 1 : 0;
    s.blocks[lane] = p.blocks;
}

void takePairs(LanePairs& s, int lane, const StreamPosition& p) {
    s.first[0][lane] = p.spare32.first;
    s.second[0][lane] = p.spare32.second;
    s.queued[lane] = p.spare32Held ? 1 : 0;
    s.blocks[lane] = p.blocks;
}

}  // namespace

namespace lanes {

void startLane(const LaneBlock& block, LaneWalker& w, int lane) {
    LaneEmissions& e = w.emitted;
    // Takes the next emission in order and advances the count; the caller must make sure that one
    // is left.
    const int j = e.taken++;
    const std::uint32_t offset = e.offset + static_cast<std::uint32_t>(j);
    detail::startPath(w.paths[static_cast<std::size_t>(lane)], block.geometry, 0.0);
    LaneMolecules& l = w.lanes;
    l.x[lane] = e.x[j];
    l.y[lane] = e.y[j];
    l.z[lane] = 0.0;
    l.dx[lane] = e.dx[j];
    l.dy[lane] = e.dy[j];
    l.dz[lane] = e.dz[j];
    l.chord[lane] = 0.0;
    l.pathLength[lane] = 0.0;
    l.queued[lane] = 0;
    // The SurfaceStream goes on after the blocks its emission used, so no draw is used twice.
    l.blocks[lane] = e.trials[j];
    l.molecule[lane] = block.first + offset;
    l.onWall[lane] = 0;
    l.wallCollisions[lane] = 0;
    l.lastEvent[lane] = DFT;
    // 0 marks the molecule itself; copy i carries i + 1, so the streams of the two never coincide.
    l.copyBits[lane] = 0;
    l.freePath[lane] = e.freePath[j];
    l.sinceCollision[lane] = 0.0;
    l.gasCollisions[lane] = 0;
    startPairs(l.scatter, lane);
    // The emission already drew the first free path, so the draws left over from it and the block
    // number move into the lane with it.
    for (int k = 0; k < DrawsAhead; ++k) l.freePaths.next[k][lane] = e.freePaths.next[k][j];
    l.freePaths.queued[lane] = e.freePaths.queued[j];
    l.freePaths.blocks[lane] = e.freePaths.blocks[j];
    startDraws(l.hole, lane, 0);
    w.recorded[lane] = 0;
    // The place in the block, which endLane writes into the exit's entry.
    w.offset[lane] = offset;
}

void countRecord(const LaneBlock& block, LaneWalker& w, int lane) {
    MoleculePath& path = w.paths[static_cast<std::size_t>(lane)];
    // The lane counts its recorded flights outside the path; the path must have that number before
    // endPath reads the record.
    path.recorded = w.recorded[lane];
    detail::endPath<CheaperForms::TalliesSectionProfile>(path, block.geometry, block.crossings);
}

void endLane(const LaneBlock& block, LaneWalker& w, int lane, detail::WalkEnd end) {
    const LaneMolecules& l = w.lanes;
    MoleculeState& m = w.molecule;
    m.position = {l.x[lane], l.y[lane], l.z[lane]};
    m.direction = {l.dx[lane], l.dy[lane], l.dz[lane]};
    m.lastEvent = static_cast<LastEvent>(l.lastEvent[lane]);
    m.ended = true;
    detail::Walk walk;
    walk.wallCollisions = l.wallCollisions[lane];
    walk.gasCollisions = l.gasCollisions[lane];
    walk.end = end;
    detail::countWalkEnd(block.tallies, m, walk, 1);
    // Only a molecule that left through the exit goes on to the substrates; for the others the
    // tallies above are all there is.
    if (end != detail::WalkEnd::Exit) return;
    // The substrate step continues the molecule's SurfaceStream where the
    // lane left it.
    block.streams.startMolecule(l.molecule[lane]);
    // Done after startMolecule has chosen the molecule, and before the substrate step draws.
    block.streams.resume(SurfaceStream, surfaceStreamOf(l, lane));
    // Pushed before any cell is added, so the two sizes are where this exit's cells and regions
    // begin. The 0 is replaced by the placements at the end.
    w.exits.push_back({w.offset[lane], 0, static_cast<std::uint32_t>(w.exitCells.size()),
                       static_cast<std::uint32_t>(w.regionCopies.size())});
    if (block.copies == nullptr) {
        detail::carryToSubstrates<CheaperForms>(block.streams, block.configuration, block.geometry.substrates,
                                                block.geometry.criterion, block.tallies, m);
        // Each turn clears the lowest set bit, so regions come in ascending order: placements of
        // binary 10100 give region 2, then 4. The cells carry no region number, so their order
        // must match the bits.
        for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
            w.exitCells.push_back(m.regionCells[__builtin_ctz(bits)]);
        }
    } else {
        const CopyCarrier& carrier = *block.copies;
        const LaneLanding landing{block.landing,   w.turnCos.data(),  w.turnSin.data(),       block.trials,
                                  w.trialCos.data(), w.trialSin.data(), w.trialStreamBits.data()};
        carryRotatedCopies<CheaperForms>(block.streams, block.configuration, block.geometry.substrates,
                                         block.geometry.criterion, block.tallies, *block.copies, m, landing);
        std::size_t at = 0;  // in carrier.regionCells
        // `at` runs on from region to region because the carrier's cells lie end to end: with
        // spans of 2 and 3, the first region takes cells 0 and 1, the next 2 to 4.
        for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
            const int k = __builtin_ctz(bits);
            w.regionCopies.push_back(carrier.regionCopies[k]);
            w.regionSpans.push_back(carrier.regionSpans[k]);
            for (std::uint32_t j = 0; j < carrier.regionSpans[k]; ++j, ++at) {
                w.exitCells.push_back(carrier.regionCells[at].first);
                w.exitCellCopies.push_back(carrier.regionCells[at].second);
            }
        }
    }
    // The entry pushed above is still the last one, and its placements are known only after the
    // carry.
    w.exits.back().placements = m.regionPlacements;
}

bool holdRecord(const LaneBlock& block, LaneWalker& w, int lane) {
    MoleculePath& path = w.paths[static_cast<std::size_t>(lane)];
    path.recorded = w.recorded[lane];
    // Asked before anything is counted: on a stop request the record is left uncounted, and false
    // tells the caller so.
    if (block.stop != nullptr && block.stop->load(std::memory_order_relaxed) != 0) return false;
    // The full record goes into the path's own `later` tallies, not the block's crossings, and
    // `held` marks that the path has such counts.
    detail::countRecord<CheaperForms::TalliesSectionProfile>(path, block.geometry, path.later, path.laterProfile);
    path.held = true;
    // The lane writes its next flight at the front of the record again.
    w.recorded[lane] = 0;
    return true;
}

// Finishes the copy's first flight with the scalar functions, then hands the walk to the lane.
// Returns false when the copy ended on that flight: it is then fully counted and the lane's
// molecule is left as it was, free for another copy.
bool startCopyLane(CopyWalk& cw, LaneWalker& w, int lane, int i, bool countInLanes) {
    MoleculePath& path = w.paths[static_cast<std::size_t>(lane)];
    MoleculeState& m = w.molecule;
    MoleculeStreams& streams = cw.streams;
    detail::Walk walk;
    detail::startWalkedCopy(streams, cw.split, cw.carrier, i, cw.prefix, m, walk, path);
    detail::RecordCursor cursor = detail::recordCursor(path);
    bool full = false;
    const bool ended = detail::finishFlight<CheaperForms>(streams, cw.configuration, cw.geometry, cursor, m, walk, full);
    // The cursor's state goes back into the path before either branch below reads the record.
    detail::keepRecord(path, cursor);
    if (ended) {
        detail::endWalkedCopy<CheaperForms>(streams, cw.configuration, cw.geometry, cw.tallies, cw.crossings, path,
                                            cw.carrier, m, walk, static_cast<std::uint32_t>(i));
        ++cw.ends[walk.end];
        // Kept by copy number, not by lane, since lanes take copies in turn.
        w.copyExited[static_cast<std::size_t>(i)] = walk.end == detail::WalkEnd::Exit;
        return false;
    }
    // At the start of its next flight, as a molecule in a lane between two
    // flights: its streams as the scalar walk left them (SurfaceStream not
    // drawn from yet).
    LaneMolecules& l = w.lanes;
    l.x[lane] = m.position.x;
    l.y[lane] = m.position.y;
    l.z[lane] = m.position.z;
    l.dx[lane] = m.direction.x;
    l.dy[lane] = m.direction.y;
    l.dz[lane] = m.direction.z;
    // All 64 bits set for true, so the value can serve as a vector mask.
    l.onWall[lane] = walk.startsOnWall ? ~std::uint64_t{0} : 0;
    l.chord[lane] = walk.chord;
    l.pathLength[lane] = m.pathLength;
    l.queued[lane] = 0;
    l.blocks[lane] = streams.position(SurfaceStream).blocks;
    l.molecule[lane] = streams.molecule();
    // The copy number sits above the 19 bits kept for the block number's high part and below the
    // stream's bits, which begin at bit 30 (counterWord1). Copy 2 gives 3 << 19 = 1572864; i + 1
    // must stay below 2048 or it would run into the stream's bits.
    l.copyBits[lane] = std::uint64_t{static_cast<std::uint32_t>(i + 1) << 19};
    l.wallCollisions[lane] = walk.wallCollisions;
    l.gasCollisions[lane] = walk.gasCollisions;
    l.lastEvent[lane] = m.lastEvent;
    l.freePath[lane] = m.freePath;
    l.sinceCollision[lane] = m.pathSinceCollision;
    takePairs(l.scatter, lane, streams.position(ScatterStream));
    takeDraws(l.freePaths, lane, streams.position(PathStream));
    takeDraws(l.hole, lane, streams.position(HoleStream));
    // A lane that counts as it flies keeps no record, so the flight just finished is counted at
    // once, as one of K units. The lane's chain then goes on from the path's place and section,
    // which is why the count comes first.
    if (countInLanes) {
        detail::countRecord<CheaperForms::TalliesSectionProfile, true>(path, cw.geometry, cw.crossings, path.profile,
                                                                      {1, static_cast<double>(cw.carrier.K)});
        continueLaneCounts(w.counts, lane, path.recordStart, path.startPlanes, path.section);
    }
    w.recorded[lane] = path.recorded;
    // For a copy the offset holds its number, which endCopyLane reads back.
    w.offset[lane] = static_cast<std::uint32_t>(i);
    return true;
}

void endCopyLane(CopyWalk& cw, LaneWalker& w, int lane, detail::WalkEnd end) {
    const LaneMolecules& l = w.lanes;
    MoleculePath& path = w.paths[static_cast<std::size_t>(lane)];
    MoleculeState& m = w.molecule;
    const int i = static_cast<int>(w.offset[lane]);
    m.position = {l.x[lane], l.y[lane], l.z[lane]};
    m.direction = {l.dx[lane], l.dy[lane], l.dz[lane]};
    m.lastEvent = static_cast<LastEvent>(l.lastEvent[lane]);
    detail::Walk walk;
    walk.wallCollisions = l.wallCollisions[lane];
    walk.gasCollisions = l.gasCollisions[lane];
    walk.end = end;
    // Set before endWalkedCopy, which is handed the path with the flights the lane recorded.
    path.recorded = w.recorded[lane];
    // The desorption trials of a copy that left through the exit continue
    // its SurfaceStream where the lane left it.
    cw.streams.startCopy(i);
    // The stream is resumed for every ending, but its position matters only where desorption
    // trials follow.
    cw.streams.resume(SurfaceStream, surfaceStreamOf(l, lane));
    detail::endWalkedCopy<CheaperForms>(cw.streams, cw.configuration, cw.geometry, cw.tallies, cw.crossings, path,
                                        cw.carrier, m, walk, static_cast<std::uint32_t>(i));
    ++cw.ends[end];
    w.copyExited[static_cast<std::size_t>(i)] = end == detail::WalkEnd::Exit;
}

// The counterpart of holdRecord for a copy: it does not look for a stop request and always empties
// the record.
void holdCopyRecord(CopyWalk& cw, LaneWalker& w, int lane) {
    MoleculePath& path = w.paths[static_cast<std::size_t>(lane)];
    path.recorded = w.recorded[lane];
    detail::holdWalkedCopyRecord<CheaperForms::TalliesSectionProfile>(path, cw.geometry, cw.carrier);
    w.recorded[lane] = 0;
}

// Vector steps compute on all lanes at once, so a parked lane needs finite, harmless values. It
// stands inside the tube's start at z = 0.5 with a direction of length 1 (0.36 + 0.64), and no
// quantity is left at NaN or from the last molecule.
void parkLane(LaneWalker& w, int lane) {
    LaneMolecules& l = w.lanes;
    l.x[lane] = 0.0;
    l.y[lane] = 0.0;
    l.z[lane] = 0.5;
    l.dx[lane] = 0.6;
    l.dy[lane] = 0.0;
    l.dz[lane] = 0.8;
    l.nx[lane] = l.ny[lane] = 0.0;
    l.nz[lane] = 1.0;
    l.chord[lane] = 1.0;
    l.pathLength[lane] = 0.0;
    for (int j = 0; j < 3; ++j) l.queueFirst[j][lane] = l.queueSecond[j][lane] = 0.5;
    l.onWall[lane] = 0;
    l.queued[lane] = 3;  // a parked lane asks for no block
    l.molecule[lane] = 0;
    l.blocks[lane] = 0;
    l.wallCollisions[lane] = 0;
    l.lastEvent[lane] = DFT;
    l.copyBits[lane] = 0;
    l.freePath[lane] = 1.0;
    l.sinceCollision[lane] = 0.0;
    l.gasCollisions[lane] = 0;
    // Parked, these streams hold full queues, so drawPairsAhead and drawAhead pass the lane over
    // when they make blocks for others.
    startPairs(l.scatter, lane, true);
    startDraws(l.freePaths, lane, 0, true);
    startDraws(l.hole, lane, 0, true);
    w.recorded[lane] = 0;
}

// Gives up everything the walker holds: records, held counts, profiles and exits. The table of
// points is separate and is emptied by dropLanePoints.
void dropLanes(LaneWalker& w) {
    for (int i = 0; i < MaxLanes; ++i) {
        MoleculePath& path = w.paths[static_cast<std::size_t>(i)];
        // The record is emptied first, so no flight of the abandoned walk is left in the path.
        path.recorded = 0;
        detail::dropPath(path);
        clearSectionProfile(path.profile);
        parkLane(w, i);
    }
    // The five lists index into one another, so they are emptied together.
    w.exits.clear();
    w.exitCells.clear();
    w.exitCellCopies.clear();
    w.regionCopies.clear();
    w.regionSpans.clear();
}

}  // namespace lanes

}  // namespace tubeflow
