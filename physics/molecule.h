#pragma once
// The state of one test molecule, owned by the molecule loop and passed by
// reference to the physics operations.

#include <cstdint>

#include "math/vector3.h"

namespace tubeflow {

// What started the current flight; also the row of the angular histograms.
enum LastEvent : int {
    LMC = 0,  // a gas-phase collision
    LTC = 1,  // a wall collision
    DFT = 2,  // nothing since the source (direct flight)
};

struct MoleculeState {
    Vector3 position{};       // tube frame
    Vector3 flightStart{};    // position at the start of the current flight
    Vector3 direction{};      // unit direction of the current flight
    Vector3 nextDirection{};  // direction after the event that ends the flight
    double pathLength = 0.0;          // path since the source
    double pathSinceCollision = 0.0;  // path since the source or the last gas-phase collision
    double freePath = 0.0;            // free path the next gas-phase collision is tested against
    LastEvent lastEvent = DFT;
    bool ended = false;

    // Substrate step, valid for one configuration of one molecule.
    Vector3 substratePosition{};   // landing point, substrate frame
    Vector3 substrateDirection{};  // arrival direction, substrate frame
    bool inAngularWindow = false;
    // Of a transmitted molecule: bit k set when it landed in the region of
    // the run's target error on the map of configuration k (by default the
    // angular window; at most 30 configurations), and the offset of its cell
    // in that region.
    std::uint32_t regionPlacements = 0;
    std::uint32_t regionCells[30] = {};
};

}  // namespace tubeflow
