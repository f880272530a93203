/*
 * Offers the molecule source without template parameters; the functions that draw make their own
 * SequentialStreams object on each call and keep none afterwards.
 */
#include "physics/source.h"

namespace tubeflow {

Vector3 cosineLawDirection(double u3, double u4) { return cosineLawDirection<SequentialStreams>(u3, u4); }

double drawFreePathFactor(int stream) {
    SequentialStreams streams;
    // `stream` must be the number of a RandomStreamId, since the cast checks nothing.
    return drawFreePathFactor(streams, static_cast<RandomStreamId>(stream));
}

void emitMolecule(Vector3& position, Vector3& direction, double& pathLength, double& pathSinceCollision,
                  double MeanFreePath, double& freePath) {
    SequentialStreams streams;
    emitMolecule(streams, position, direction, pathLength, pathSinceCollision, MeanFreePath, freePath);
}

}  // namespace tubeflow
