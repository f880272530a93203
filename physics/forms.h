#pragma once
// The forms of the formulas, a policy beside the stream source: every physics
// operation that draws is a template on both, so that either form runs on
// any stream source (the reference mode: ReferenceForms on SequentialStreams;
// the parallel mode: CheaperForms on MoleculeStreams).
//
// A forms policy is a type with
//   static SineCosine azimuth(double u);         // phi uniform on [0, 2 pi)
//   static SineCosine cosineLawPolar(double u);  // theta of the cosine law
//   static SineCosine isotropicPolar(double u);  // theta of an isotropic direction
//   static double freePathFactor(double u);      // ln(1/u), u in (0, 1)
//   template <class Streams> static UniformPair drawAngles(Streams&, RandomStreamId);
//                                                // the two uniforms of a direction
//   static constexpr bool ChordFromAngles;       // see below
//   static constexpr bool DrawsOnlyWhatCanMatter;
//   static constexpr bool ExactPressureDrop;
//   static constexpr bool TalliesSectionProfile;

#include <cmath>

#include "math/polynomials.h"
#include "physics/angles.h"
#include "math/random.h"

namespace tubeflow {

// The formulas through the angles themselves, in the operation order the
// reference results were made with; every draw is made, also where its value
// cannot change the walk.
struct ReferenceForms {
    static SineCosine azimuth(double u) { return azimuthReference(u); }
    static SineCosine cosineLawPolar(double u) { return cosineLawPolarReference(u); }
    static SineCosine isotropicPolar(double u) { return isotropicPolarReference(u); }
    static double freePathFactor(double u) { return std::log(1.0 / u); }
    template <class Streams>
    [[gnu::always_inline]] static UniformPair drawAngles(Streams& streams, RandomStreamId stream) {
        return streams.drawPair(stream);
    }
    // The flight from a wall point takes its length from the quadratic of
    // the wall, as every other flight.
    static constexpr bool ChordFromAngles = false;
    // The first free path is drawn also in molecular flow, and the uptake
    // test also at a probability of 0.
    static constexpr bool DrawsOnlyWhatCanMatter = false;
    // Under a pressure drop, the free path is corrected by the direction of
    // the flight (adjustFreePathForGradient, collideInGasWithGradient).
    static constexpr bool ExactPressureDrop = false;
    // The profile along the tube per section between sampling planes (path
    // flown, flights, collisions) stays at zero, as the reference results have it.
    static constexpr bool TalliesSectionProfile = false;
};

// Algebraically equal forms with fewer and cheaper operations; the
// distributions are those of the reference forms, the values differ in their
// last bits (and the azimuth in its mapping from u). Only the pressure drop
// is a model of its own (the gas is sampled exactly), and the section profile
// a tally of its own.
struct CheaperForms {
    static SineCosine azimuth(double u) { return azimuthByOctant(u); }
    static SineCosine cosineLawPolar(double u) { return cosineLawPolarByRoots(u); }
    static SineCosine isotropicPolar(double u) { return isotropicPolarByRoot(u); }
    // -ln u from the polynomial of math/polynomials.h, within an ulp, instead
    // of the C library's log: the same bits on every machine and in the lanes
    // of the vector walk.
    static double freePathFactor(double u) { return -logarithm(u); }
    // 32 bits for an angle: a Philox block serves two directions.
    template <class Streams>
    [[gnu::always_inline]] static UniformPair drawAngles(Streams& streams, RandomStreamId stream) {
        return streams.drawPair32(stream);
    }
    // The flight from a wall point takes the chord of its re-emission angles,
    // computed when the direction is drawn (chordFromWallPoint).
    static constexpr bool ChordFromAngles = true;
    // No first free path in molecular flow, no uptake draw where none can pass.
    static constexpr bool DrawsOnlyWhatCanMatter = true;
    // Under a pressure drop, the collision point is sampled exactly in the
    // linear gas (collideInLinearGas).
    static constexpr bool ExactPressureDrop = true;
    // The profile along the tube per section between sampling planes is tallied.
    static constexpr bool TalliesSectionProfile = true;
};

}  // namespace tubeflow
