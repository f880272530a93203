// The bare molecular-flow loop: the least work that a molecular-flow run of
// bench/cases/molecular_flow.txt needs, written out by hand, without the
// engine's library. It makes the same random draws in the same order from
// the same linear congruential streams, and calls the same transcendental
// functions on the same arguments, so that it ends with the same TR, BS and
// TC as tubeflow; the time of tubeflow over the time of this loop measures
// what the engine's structure, bookkeeping and output cost on top.
//
// Scope: a straight exit (ExitAngle 0), no hole, no uptake, no substrate
// configuration, molecular flow only. Per molecule: the source (rejection
// draws for the inlet point, the cosine-law direction, the first free path,
// which the source draws in every regime); per flight: the distance to the
// wall, the diffuse re-emission direction, the inlet and exit tests, and the
// uptake draw after each wall collision (its probability 0 never takes a
// molecule, but the draw advances stream 1).
//
// Usage: bare_loop PARAMETER_FILE
// Prints "TR: ", "BS: " and "TC: " lines with the exact counts.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double Pi = 3.141592653589793;
constexpr double AxialFlightLength = 1000.0;

// One step of a stream: x -> (31415821 x + 1) mod 10^8 in 32-bit halves,
// returned as x * 1e-8 (0.0 when the state is 0).
inline double drawUniform(std::int32_t& stream) {
    const std::int64_t magnitude = stream > 0 ? std::int64_t{stream} : -std::int64_t{stream};
    const std::int32_t a = static_cast<std::int32_t>(magnitude % 100000000);
    const std::int32_t a1 = a / 10000;
    const std::int32_t a0 = a % 10000;
    const std::int32_t mid = (a1 * 5821 + a0 * 3141) % 10000;
    const std::int32_t next = (mid * 10000 + a0 * 5821 + 1) % 100000000;
    stream = next;
    const double u = next * 0.1 * 0.0000001;
    if (!(u > 0.0) || u > 1.0) return 0.0;
    return u;
}

// The values of a parameter file: from line 5 on, names and values alternate.
std::vector<double> readValues(const char* fileName) {
    std::ifstream in(fileName);
    std::vector<double> values;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (number >= 6 && number % 2 == 0) values.push_back(std::strtod(line.c_str(), nullptr));
    }
    return values;
}

struct Counts {
    double TR = 0;
    double BS = 0;
    double TC = 0;
};

volatile double freePathSink;

Counts run(std::int32_t target, double tubeLength, double meanFreePath, std::int32_t stream0, std::int32_t stream1) {
    Counts counts;
    std::int32_t transmitted = 0;
    while (transmitted < target) {
        // Source: a uniform point of the inlet disc by rejection.
        double x;
        double y;
        do {
            const double u1 = drawUniform(stream0);
            const double u2 = drawUniform(stream0);
            x = 2 * u1 - 1;
            y = 2 * u2 - 1;
        } while (x * x + y * y > 1.0);
        double z = 0.0;
        // Cosine-law direction about the axis.
        const double u3 = drawUniform(stream1);
        const double u4 = drawUniform(stream1);
        const double phi = (Pi * u3) * 2;
        const double theta = std::asin(std::sqrt(u4));
        const double sinTheta = std::sin(theta);
        double dx = sinTheta * std::cos(phi);
        double dy = sinTheta * std::sin(phi);
        double dz = std::cos(theta);
        // First free path, unused in molecular flow.
        double u5 = drawUniform(stream1);
        while (u5 == 0.0) u5 = drawUniform(stream1);
        freePathSink = std::log(1.0 / u5) * meanFreePath;

        bool afterWallCollision = false;
        for (;;) {
            // Distance to the wall x^2 + y^2 = 1 (the larger root).
            const double a = dx * dx + dy * dy;
            double t;
            if (a == 0.0) {
                t = AxialFlightLength;
            } else {
                const double b = 2 * (dx * x + dy * y);
                const double c = x * x + y * y - 1;
                double d = b * b - 4 * a * c;
                if (d < 0) d = 0.0;
                t = (std::sqrt(d) - b) / (2 * a);
            }
            x = x + dx * t;
            y = y + dy * t;
            z = z + dz * t;

            // Diffuse re-emission from the wall point, drawn on every flight.
            const double w1 = drawUniform(stream0);
            const double w2 = drawUniform(stream0);
            const double wallPhi = 2 * (Pi * w1);
            const double wallTheta = std::asin(std::sqrt(w2));
            const double sinWallTheta = std::sin(wallTheta);
            const double cosWallTheta = std::cos(wallTheta);
            const double sinWallPhi = std::sin(wallPhi);
            const double nx = sinWallTheta * sinWallPhi * y - cosWallTheta * x;
            const double ny = -sinWallTheta * sinWallPhi * x - cosWallTheta * y;
            const double nz = std::cos(wallPhi) * sinWallTheta;

            // Back through the inlet.
            if (z < 0) {
                counts.BS += 1.0;
                break;
            }
            // Through the exit face z = TubeLength: with a straight exit the
            // distance back to the plane, (cos a z - sin a x - cos a L) /
            // (cos a dz - sin a dx), is (z - L) / dz bit for bit.
            if (z > tubeLength && dz != 0.0) {
                const double tau = (z - tubeLength) / dz;
                const double crossingX = x - tau * dx;
                const double crossingY = y - tau * dy;
                if (!(std::sqrt(crossingX * crossingX + crossingY * crossingY) > 1.0)) {
                    counts.TR += 1.0;
                    if (afterWallCollision) counts.TC += 1.0;
                    ++transmitted;
                    break;
                }
            }
            // A wall collision, then the uptake draw.
            dx = nx;
            dy = ny;
            dz = nz;
            counts.TC += 1.0;
            afterWallCollision = true;
            (void)drawUniform(stream1);
        }
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_loop PARAMETER_FILE\n");
        return 2;
    }
    const std::vector<double> v = readValues(argv[1]);
    // Positions of a file without substrate configurations.
    if (v.size() < 26 || static_cast<std::int32_t>(v[1]) != 0) {
        std::fprintf(stderr, "bare_loop: %s is not a parameter file without substrate configurations\n", argv[1]);
        return 2;
    }
    if (v[3] != 0.0 || v[5] == 1.0 || v[10] != 1.0 || v[14] != 0.0) {
        std::fprintf(stderr, "bare_loop: needs ExitAngle 0, no hole, molecular flow and no uptake\n");
        return 2;
    }
    const Counts counts = run(static_cast<std::int32_t>(v[0]), v[2], v[11], static_cast<std::int32_t>(v[22]),
                              static_cast<std::int32_t>(v[23]));
    std::printf("TR: %.17g\nBS: %.17g\nTC: %.17g\n", counts.TR, counts.BS, counts.TC);
    return 0;
}
