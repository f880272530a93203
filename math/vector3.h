#pragma once
// Three-component vectors of the tube and substrate frames, and the one
// conversion of angles from degrees.

#include <cmath>

namespace tubeflow {

constexpr double Pi = 3.141592653589793;

// Element 0 is x, 1 is y, 2 is z. Directions are unit vectors by construction
// (built from sines and cosines); nothing normalises them.
struct Vector3 {
    double x;
    double y;
    double z;
};

// scalar times vector: result[i] = v[i] * s
inline Vector3 operator*(double s, const Vector3& v) { return {v.x * s, v.y * s, v.z * s}; }
inline Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// a.x*b.x + a.y*b.y + a.z*b.z, summed left to right.
inline double dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Euclidean length, sqrt(x*x + y*y + z*z).
inline double length(const Vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// pi times the angle, then times the double nearest to 1/180, in this order.
inline double toRadians(double degrees) { return (Pi * degrees) * 0.005555555555555556; }

// The sine of an angle that enters a plane or a rotation: a magnitude below
// 1e-15 is exactly 0, so that 0 and 180 degrees give exact planes.
inline double planeSine(double radians) {
    const double s = std::sin(radians);
    return std::fabs(s) < 1e-15 ? 0.0 : s;
}

}  // namespace tubeflow
