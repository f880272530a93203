// The writing and the read-back of the substrate maps (bench/run): maps of
// MapCells x MapCells cells written as Image_ConfigN.txt and read back, by
// the engine's writer and reader (one buffer per file, std::to_chars and
// std::from_chars) beside the stream path they replace (an output stream of
// precision 3 with a line end per row, a sum of copy weights through
// printf's %.*f; a line read at a time, cut into strings, each field checked
// and converted by strtod). Maps of counts, and maps of sums of the weights
// of rotated copies (units of 2^-10 molecule). Both paths write through the
// same replace-on-commit files, synced to the disk. Prints the megabytes per
// second of each, the best of three rounds taken in turn, and fails when the
// two paths' files or the cells read back differ.
//
// Usage: bench/map_files [DIRECTORY [MapCells [ConfigurationCount]]]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "physics/substrate_maps.h"
#include "results/read_back.h"
#include "results/image_profiles.h"
#include "results/result_file.h"

using namespace tubeflow;

namespace {

// The stream path: a sum of copy weights as the writer wrote it before, the
// fewest binary digits after the point in printf's %.*f.
std::string exactWeightByPrintf(double value) {
    char text[80];
    for (int bits = 1; bits <= 40; ++bits) {
        if (std::trunc(std::ldexp(value, bits)) != std::ldexp(value, bits)) continue;
        std::snprintf(text, sizeof text, "%.*f", bits, value);
        std::string digits = text;
        while (digits.back() == '0') digits.pop_back();
        return digits;
    }
    return "";
}

// The stream path: one map as the writer wrote it before.
bool writeImageByStream(const std::string& name, const CountGrid& map, int unitBits) {
    ResultFile file(name);
    std::ostream& out = file.stream();
    out.precision(3);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.columns; ++c) {
            const std::int64_t units = map.at(r, c);
            if (unitBits == 0 || units % (std::int64_t{1} << unitBits) == 0) {
                out << (units >> unitBits) << '\t';
            } else {
                out << exactWeightByPrintf(std::ldexp(static_cast<double>(units), -unitBits)) << '\t';
            }
        }
        out << std::endl;
    }
    return file.commit();
}

// A field of digits only: the check of a count as the reader made it.
bool digitsOnly(const std::string& field) {
    if (field.empty()) return false;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The stream path: one map as the reader read it back before.
bool readImageByStream(const std::string& name, CountGrid& map, int unitBits) {
    std::ifstream in(name, std::ios::binary);
    std::string line;
    for (int r = 0; r < map.rows; ++r) {
        if (!std::getline(in, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = splitFields(line, '\t');
        if (fields.size() != static_cast<std::size_t>(map.columns)) return false;
        for (int c = 0; c < map.columns; ++c) {
            const std::string& field = fields[static_cast<std::size_t>(c)];
            const double value = std::strtod(field.c_str(), nullptr);
            const double units = std::ldexp(value, unitBits);
            if ((unitBits == 0 && !digitsOnly(field)) || !(value >= 0.0) || !(units <= LargestCount) ||
                std::trunc(units) != units) {
                return false;
            }
            map.at(r, c) = static_cast<std::int64_t>(units);
        }
    }
    return !std::getline(in, line);
}

// Counts spread over orders of magnitude, as a long run's map holds them: a
// few large cells in the middle, many small ones towards the edges; with
// unitBits > 0 in units of 2^-unitBits, as K = 2^unitBits rotated copies
// leave them.
CountGrid sampleMap(int cells, int unitBits, std::mt19937_64& random) {
    CountGrid map(cells, cells);
    std::uniform_real_distribution<double> magnitude(0.0, std::log(2e5));
    for (auto& cell : map.cells) cell = static_cast<std::int64_t>(std::exp(magnitude(random))) - 1;
    if (unitBits > 0) {
        for (auto& cell : map.cells) cell = (cell << unitBits) + static_cast<std::int64_t>(random() >> (64 - unitBits));
    }
    return map;
}

std::string readAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processor time of this process, user and system: on a shared machine
// the wall time of a few tenths of a second says more about the others' load
// than about the path.
double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double processor = processSeconds();
};

// The wall and processor seconds since `start`, kept where below the best.
void keepBest(const Clock& start, double& bestWall, double& bestProcessor) {
    bestWall = std::min(bestWall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count());
    bestProcessor = std::min(bestProcessor, processSeconds() - start.processor);
}

}  // namespace

// Writes and reads `maps` by both paths, three rounds in turn, and prints
// the figures; false when the paths' files or the cells read back differ.
bool measure(const std::vector<CountGrid>& maps, int unitBits, const std::string& directory) {
    const auto nameOf = [&directory](const char* path, std::size_t k) {
        return directory + "/" + path + "Image_Config" + std::to_string(k + 1) + ".txt";
    };
    // Stream write, buffer write, stream read, buffer read: wall and processor.
    double wall[4] = {1e30, 1e30, 1e30, 1e30};
    double processor[4] = {1e30, 1e30, 1e30, 1e30};
    bool same = true;
    std::cout.setstate(std::ios::failbit);  // the writer names each file it writes
    for (int round = 0; round < 3; ++round) {
        Clock start;
        for (std::size_t k = 0; k < maps.size(); ++k) same &= writeImageByStream(nameOf("stream-", k), maps[k], unitBits);
        keepBest(start, wall[0], processor[0]);
        start = Clock();
        for (std::size_t k = 0; k < maps.size(); ++k) same &= writeImageFile(nameOf("buffer-", k), maps[k], unitBits);
        keepBest(start, wall[1], processor[1]);

        CountGrid read(maps[0].rows, maps[0].columns);
        start = Clock();
        for (std::size_t k = 0; k < maps.size(); ++k) {
            same &= readImageByStream(nameOf("stream-", k), read, unitBits) && read.cells == maps[k].cells;
        }
        keepBest(start, wall[2], processor[2]);
        start = Clock();
        for (std::size_t k = 0; k < maps.size(); ++k) {
            bool rounded = false;
            same &= readImageFile(nameOf("buffer-", k), read, unitBits, rounded).empty() && read.cells == maps[k].cells;
        }
        keepBest(start, wall[3], processor[3]);
    }
    std::cout.clear();
    double bytes = 0.0;
    for (std::size_t k = 0; k < maps.size(); ++k) {
        const std::string streamText = readAll(nameOf("stream-", k));
        same &= streamText == readAll(nameOf("buffer-", k));
        bytes += static_cast<double>(streamText.size());
        std::remove(nameOf("stream-", k).c_str());
        std::remove(nameOf("buffer-", k).c_str());
    }

    const double megabytes = bytes / 1e6;
    std::printf("%zu maps of %d x %d %s, %.1f MB of Image_ConfigN.txt in %s, best of 3 rounds;\n"
                "MB per second of wall time, and [of processor time]:\n",
                maps.size(), maps[0].rows, maps[0].columns,
                unitBits == 0 ? "counts" : "sums of copy weights (units of 2^-10)", megabytes, directory.c_str());
    std::printf("%-6s %12s %12s %8s %14s %14s %8s\n", "", "stream", "buffer", "ratio", "[stream]", "[buffer]",
                "[ratio]");
    const char* what[] = {"write", "read"};
    for (int j = 0; j < 2; ++j) {
        const int old = 2 * j;
        const int now = 2 * j + 1;
        std::printf("%-6s %12.0f %12.0f %8.1f %14.0f %14.0f %8.1f   (goal 200 MB/s or more)\n", what[j],
                    megabytes / wall[old], megabytes / wall[now], wall[old] / wall[now], megabytes / processor[old],
                    megabytes / processor[now], processor[old] / processor[now]);
    }
    return same;
}

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    const int MapCells = argc > 2 ? std::atoi(argv[2]) : 1001;
    const int ConfigurationCount = argc > 3 ? std::atoi(argv[3]) : 8;
    bool same = true;
    for (const int unitBits : {0, 10}) {
        std::mt19937_64 random(19);
        std::vector<CountGrid> maps;
        for (int k = 0; k < ConfigurationCount; ++k) maps.push_back(sampleMap(MapCells, unitBits, random));
        same &= measure(maps, unitBits, directory);
    }
    if (!same) {
        std::fprintf(stderr, "bench/map_files: the two paths' files or the cells read back differ\n");
        return 1;
    }
    std::printf("the files of both paths are byte for byte the same, and read back as written\n");
    return 0;
}
