#pragma once
// The molecule source: a uniform point of the inlet disc, a cosine-law
// direction about +z and a first free path.

#include "physics/vector3.h"

namespace tubeflow {

// Direction of the cosine law about +z from two uniform numbers:
// phi = 2*(pi*u3), theta = asin(sqrt(u4)).
Vector3 cosineLawDirection(double u3, double u4);

// Writes every argument but MeanFreePath. Draws from stream 0 (inlet point,
// two per trial) and stream 1 (direction, then the free path).
void emitMolecule(Vector3& position, Vector3& direction, double& pathLength, double& pathSinceCollision,
                  double MeanFreePath, double& freePath);

// Draws from `stream` until the result is not exactly 0, and returns ln(1/u).
double drawFreePathFactor(int stream);

}  // namespace tubeflow
