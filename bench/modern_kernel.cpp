// The bare modern molecular-flow kernel: the least work that molecular flow
// through a straight tube needs when written the modern way, without the
// engine's library, as the yardstick of the parallel mode in bench/run.
//
// Per molecule: Philox4x32-10 keyed by the seeds, counter (molecule index,
// stream, block number) as in the parallel mode; a uniform inlet point by
// rejection (two 53-bit uniforms a block) and a cosine-law direction (two
// 32-bit uniforms, as every direction: a block serves two directions). Per flight: the chord from a wall
// point in closed form, t = -2 (dx x + dy y) / (dx^2 + dy^2), without a square
// root; the exit and inlet tests; the re-emission with sin theta = sqrt(u),
// cos theta = sqrt(1 - u) and one sine-cosine pair of an angle below pi/4
// (the octant from the leading bits of the uniform), from minimax polynomials
// as the engine computes them. No uptake draw, no plane
// crossings, no tallies but TR, BS and TC. Workers take blocks of 1024
// molecule indices from an atomic counter until TargetTransmitted molecules
// have been transmitted (the count is approximate by up to a block per
// thread, which does not matter for its speed).
//
// Usage: modern_kernel PARAMETER_FILE THREADS
// Prints "TR: ", "BS: ", "TC: " and "W: " (the transmission probability).

#include <Random123/philox.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double Pi = 3.141592653589793;
constexpr std::uint64_t BlockSize = 1024;  // as the engine's default

std::vector<double> readValues(const char* fileName) {
    std::ifstream in(fileName);
    std::vector<double> values;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (number >= 6 && number % 2 == 0) values.push_back(std::strtod(line.c_str(), nullptr));
    }
    return values;
}

inline double uniform(std::uint32_t hi, std::uint32_t lo) {
    return static_cast<double>((std::uint64_t{hi} << 21) | (lo >> 11)) * 0x1.0p-53;
}

struct Streams {
    r123::Philox4x32 philox;
    r123::Philox4x32::key_type key;
    std::uint64_t m = 0;
    std::uint32_t block[2] = {0, 0};
    bool spareHeld[2] = {false, false};
    double spare[2][2] = {};
    void start(std::uint64_t molecule) {
        m = molecule;
        block[0] = block[1] = 0;
        spareHeld[0] = spareHeld[1] = false;
    }
    [[gnu::always_inline]] r123::Philox4x32::ctr_type next(int stream) {
        return philox({{block[stream]++, static_cast<std::uint32_t>(stream) << 30, static_cast<std::uint32_t>(m),
                        static_cast<std::uint32_t>(m >> 32)}},
                      key);
    }
    [[gnu::always_inline]] void pair(int stream, double& a, double& b) {
        const r123::Philox4x32::ctr_type w = next(stream);
        a = uniform(w[0], w[1]);
        b = uniform(w[2], w[3]);
    }
    // Two 32-bit uniforms: words 0 and 1 of a fresh block, then 2 and 3.
    [[gnu::always_inline]] void pair32(int stream, double& a, double& b) {
        if (spareHeld[stream]) {
            spareHeld[stream] = false;
            a = spare[stream][0];
            b = spare[stream][1];
            return;
        }
        const r123::Philox4x32::ctr_type w = next(stream);
        a = w[0] * 0x1.0p-32;
        b = w[1] * 0x1.0p-32;
        spare[stream][0] = w[2] * 0x1.0p-32;
        spare[stream][1] = w[3] * 0x1.0p-32;
        spareHeld[stream] = true;
    }
};

inline std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double doubleOf(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The octant's quarter turn and mirror applied without a branch: a swap of
// sine and cosine and two sign flips, selected by the octant's bits (a branch
// on a random octant is mispredicted three times in four).
inline void azimuth(double u, double& s, double& c) {
    const double v = 8 * u;
    const int o = static_cast<int>(v);
    const double a = (v - o) * (Pi / 4);
    // sin a and cos a from the engine's minimax polynomials in a^2.
    const double z = a * a;
    const double sinA =
        a + a * z *
                (-1.66666666666666324348e-01 +
                 z * (8.33333333332248946124e-03 +
                      z * (-1.98412698298579493134e-04 +
                           z * (2.75573137070700676789e-06 +
                                z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))));
    const double r =
        z * (4.16666666666666019037e-02 +
             z * (-1.38888888888741095749e-03 +
                  z * (2.48015872894767294178e-05 +
                       z * (-2.75573143513906633035e-07 +
                            z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const double cosA = (1.0 - 0.5 * z) + z * r;
    const std::uint64_t sa = bitsOf(sinA) ^ (std::uint64_t(o & 1) << 63);
    const std::uint64_t ca = bitsOf(cosA);
    const unsigned q = static_cast<unsigned>((o + 1) >> 1) & 3u;
    const std::uint64_t swap = 0 - std::uint64_t(q & 1);
    s = doubleOf(((ca & swap) | (sa & ~swap)) ^ (std::uint64_t(q >> 1) << 63));
    c = doubleOf(((sa & swap) | (ca & ~swap)) ^ (std::uint64_t((q ^ (q >> 1)) & 1) << 63));
}

struct Counts {
    double TR = 0;
    double BS = 0;
    double TC = 0;
};

void runMolecule(Streams& r, double L, Counts& counts) {
    double x;
    double y;
    do {
        double u1;
        double u2;
        r.pair(0, u1, u2);
        x = 2 * u1 - 1;
        y = 2 * u2 - 1;
    } while (x * x + y * y > 1.0);
    double z = 0.0;
    double u3;
    double u4;
    r.pair32(1, u3, u4);
    double sp;
    double cp;
    azimuth(u3, sp, cp);
    const double st = std::sqrt(u4);
    double dx = st * cp;
    double dy = st * sp;
    double dz = std::sqrt(1 - u4);
    bool onWall = false;
    double chord = 0.0;  // from a wall point, the flight length of the re-emitted direction
    for (;;) {
        double t;
        if (onWall) {
            t = chord;
        } else {
            const double a = dx * dx + dy * dy;
            const double b = 2 * (dx * x + dy * y);
            if (a == 0.0) {
                t = 1000.0;
            } else {
                const double c = x * x + y * y - 1;
                const double d = b * b - 4 * a * c;
                t = (std::sqrt(d > 0 ? d : 0) - b) / (2 * a);
            }
        }
        x += t * dx;
        y += t * dy;
        z += t * dz;
        if (z < 0) {
            counts.BS += 1;
            return;
        }
        if (z > L) {
            const double tau = (z - L) / dz;
            const double cx = x - tau * dx;
            const double cy = y - tau * dy;
            if (!(cx * cx + cy * cy > 1.0)) {
                counts.TR += 1;
                if (onWall) counts.TC += 1;
                return;
            }
        }
        double w1;
        double w2;
        r.pair32(0, w1, w2);
        azimuth(w1, sp, cp);
        const double sinT = std::sqrt(w2);
        const double cosT = std::sqrt(1 - w2);
        dx = sinT * sp * y - cosT * x;
        dy = -sinT * sp * x - cosT * y;
        dz = cp * sinT;
        // t = -b / a of the chord with x^2 + y^2 = 1: 2 cos theta / (sin^2 theta sin^2 phi + cos^2 theta),
        // from the angles alone, so that its division is off the chain from one wall point to the next.
        chord = 2 * cosT / ((sinT * sinT) * (sp * sp) + cosT * cosT);
        counts.TC += 1;
        onWall = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: modern_kernel PARAMETER_FILE THREADS\n");
        return 2;
    }
    const std::vector<double> v = readValues(argv[1]);
    if (v.size() < 26 || static_cast<std::int32_t>(v[1]) != 0 || v[3] != 0.0 || v[5] == 1.0 || v[10] != 1.0 ||
        v[14] != 0.0) {
        std::fprintf(stderr, "modern_kernel: needs no placements, ExitAngle 0, no hole, molecular flow, no uptake\n");
        return 2;
    }
    const std::int64_t target = static_cast<std::int64_t>(v[0]);
    const double L = v[2];
    const int threads = std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1;
    const r123::Philox4x32::key_type key = {{static_cast<std::uint32_t>(v[22]), static_cast<std::uint32_t>(v[23])}};
    std::atomic<std::uint64_t> nextBlock{0};
    std::atomic<std::int64_t> transmitted{0};
    std::vector<Counts> counts(threads);
    std::vector<std::thread> team;
    for (int i = 0; i < threads; ++i) {
        team.emplace_back([&, i] {
            Streams r;
            r.key = key;
            Counts mine;  // on this thread's stack: no cache line shared with another thread
            while (transmitted.load(std::memory_order_relaxed) < target) {
                const std::uint64_t first = nextBlock.fetch_add(1) * BlockSize;
                const double before = mine.TR;
                for (std::uint64_t m = first; m < first + BlockSize; ++m) {
                    r.start(m);
                    runMolecule(r, L, mine);
                }
                transmitted.fetch_add(static_cast<std::int64_t>(mine.TR - before));
            }
            counts[i] = mine;
        });
    }
    for (std::thread& thread : team) thread.join();
    Counts total;
    for (const Counts& c : counts) {
        total.TR += c.TR;
        total.BS += c.BS;
        total.TC += c.TC;
    }
    std::printf("TR: %.17g\nBS: %.17g\nTC: %.17g\nW: %.7f\n", total.TR, total.BS, total.TC,
                total.TR / (total.TR + total.BS));
    return 0;
}
