#pragma once
// The parallel mode's random streams: every molecule m (a 64-bit index,
// counted from 0 over the whole history of an output directory) draws from
// four streams of its own, so that it draws the same numbers whichever thread
// or process runs it.
//
// Generator: Philox4x32-10 (Random123), a counter-based generator: the output
// block is a bijection of a 128-bit counter under a 64-bit key.
//   key:     the first two words of Philox4x32-10 of the counter
//            (Seed0, Seed1, Seed2, Seed3) under the key (0x74756265, 0x666c6f77),
//            so that every seed takes part;
//   counter: (c mod 2^32, stream * 2^30 + j * 2^19 + floor(c / 2^32), m mod 2^32, floor(m / 2^32)),
//            c the number of earlier blocks that molecule m drew on that stream,
//            j 0 for the molecule itself and 1 + i for its rotated copy i
//            (--copies), which draws from streams of its own.
// Each block gives two uniforms with 53 bits, in [0, 1): words 0 and 1 make the
// first, (w0 * 2^21 + floor(w1 / 2^11)) * 2^-53, words 2 and 3 the second.
// drawPair takes both of a fresh block; draw takes the first and keeps the
// second for the next draw on the same stream. Or four uniforms of 32 bits,
// w * 2^-32, for angles, where 2^-32 lies far below any cell of a result:
// drawPair32 takes words 0 and 1 of a fresh block and keeps words 2 and 3 for
// the next drawPair32 on the same stream. The two kinds of spare are kept
// apart.

#include <Random123/philox.h>

#include <array>
#include <cstdint>

#include "math/random.h"

namespace tubeflow {

using PhiloxKey = std::array<std::uint32_t, 2>;

inline PhiloxKey makePhiloxKey(const std::array<std::int32_t, 4>& seeds) {
    r123::Philox4x32 philox;
    const r123::Philox4x32::ctr_type counter = {{static_cast<std::uint32_t>(seeds[0]), static_cast<std::uint32_t>(seeds[1]),
                                                 static_cast<std::uint32_t>(seeds[2]), static_cast<std::uint32_t>(seeds[3])}};
    const r123::Philox4x32::key_type key = {{0x74756265u, 0x666c6f77u}};
    const r123::Philox4x32::ctr_type block = philox(counter, key);
    return {block[0], block[1]};
}

// A uniform in [0, 1) from one 32-bit word.
inline double uniformFromWord(std::uint32_t w) { return static_cast<double>(w) * 0x1.0p-32; }

// A uniform in [0, 1) from the 53 high bits of the 64-bit word hi * 2^32 + lo.
inline double uniformFromWords(std::uint32_t hi, std::uint32_t lo) {
    const std::uint64_t bits = (std::uint64_t{hi} << 21) | (lo >> 11);
    return static_cast<double>(bits) * 0x1.0p-53;
}

// Where one stream of a molecule stands: the blocks it drew and its spares.
struct StreamPosition {
    std::uint64_t blocks = 0;
    bool spareHeld = false;
    double spare = 0.0;
    bool spare32Held = false;
    UniformPair spare32{};
};

class MoleculeStreams {
public:
    explicit MoleculeStreams(const PhiloxKey& key) : key_{{key[0], key[1]}} {}

    // Starts the streams of molecule m at their first draw.
    void startMolecule(std::uint64_t m) {
        molecule_ = m;
        copy_ = 0;
        blocks_ = {0, 0, 0, 0};
        spareHeld_ = {false, false, false, false};
        spare32Held_ = {false, false, false, false};
    }

    // Starts the streams of rotated copy i (0 .. 1023) of the molecule, each
    // at its first draw.
    void startCopy(int i) {
        copy_ = static_cast<std::uint32_t>(i + 1) << 19;
        blocks_ = {0, 0, 0, 0};
        spareHeld_ = {false, false, false, false};
        spare32Held_ = {false, false, false, false};
    }

    std::uint64_t molecule() const { return molecule_; }
    PhiloxKey key() const { return {key_[0], key_[1]}; }

    // Where stream `stream` stands, and the stream set there: a walk that
    // draws from it in lanes of its own (engine/lanes) takes it over and
    // hands it back with the same draws to come.
    StreamPosition position(RandomStreamId stream) const {
        return {blocks_[stream], spareHeld_[stream], spare_[stream], spare32Held_[stream], spare32_[stream]};
    }
    void resume(RandomStreamId stream, const StreamPosition& p) {
        blocks_[stream] = p.blocks;
        spareHeld_[stream] = p.spareHeld;
        spare_[stream] = p.spare;
        spare32Held_[stream] = p.spare32Held;
        spare32_[stream] = p.spare32;
    }

    [[gnu::always_inline]] UniformPair drawPair(RandomStreamId stream) {
        const r123::Philox4x32::ctr_type w = nextBlock(stream);
        return {uniformFromWords(w[0], w[1]), uniformFromWords(w[2], w[3])};
    }

    [[gnu::always_inline]] UniformPair drawPair32(RandomStreamId stream) {
        if (spare32Held_[stream]) {
            spare32Held_[stream] = false;
            return spare32_[stream];
        }
        const r123::Philox4x32::ctr_type w = nextBlock(stream);
        spare32_[stream] = {uniformFromWord(w[2]), uniformFromWord(w[3])};
        spare32Held_[stream] = true;
        return {uniformFromWord(w[0]), uniformFromWord(w[1])};
    }

    double draw(RandomStreamId stream) {
        if (spareHeld_[stream]) {
            spareHeld_[stream] = false;
            return spare_[stream];
        }
        const UniformPair pair = drawPair(stream);
        spare_[stream] = pair.second;
        spareHeld_[stream] = true;
        return pair.first;
    }

    // The output block for molecule m, stream `stream`, block number c.
    static r123::Philox4x32::ctr_type block(const PhiloxKey& key, std::uint64_t m, RandomStreamId stream,
                                            std::uint64_t c, std::uint32_t copyBits = 0) {
        const r123::Philox4x32::key_type k = {{key[0], key[1]}};
        return r123::Philox4x32()(counterOf(m, stream, c, copyBits), k);
    }

private:
    // No molecule draws 2^51 blocks on one stream, so the copy bits never
    // meet the block number's high bits.
    static r123::Philox4x32::ctr_type counterOf(std::uint64_t m, RandomStreamId stream, std::uint64_t c,
                                                std::uint32_t copyBits) {
        return {{static_cast<std::uint32_t>(c),
                 (static_cast<std::uint32_t>(stream) << 30) | copyBits |
                     static_cast<std::uint32_t>((c >> 32) & 0x7ffffu),
                 static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32)}};
    }

    [[gnu::always_inline]] r123::Philox4x32::ctr_type nextBlock(RandomStreamId stream) {
        return philox_(counterOf(molecule_, stream, blocks_[stream]++, copy_), key_);
    }

    r123::Philox4x32 philox_;
    r123::Philox4x32::key_type key_;
    std::uint64_t molecule_ = 0;
    std::uint32_t copy_ = 0;  // the copy's bits of the counter's second word, 0 for the molecule itself
    std::array<std::uint64_t, RandomStreamCount> blocks_{};
    std::array<double, RandomStreamCount> spare_{};
    std::array<bool, RandomStreamCount> spareHeld_{};
    std::array<UniformPair, RandomStreamCount> spare32_{};
    std::array<bool, RandomStreamCount> spare32Held_{};
};

}  // namespace tubeflow
