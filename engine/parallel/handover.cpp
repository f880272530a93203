/*
 * Packs a parameter set into a string of bytes and reads it back, and carries a run's start from
 * rank 0 to the other ranks this way. Counts travel as eight raw bytes, and each text follows its
 * own length, so packing and unpacking must name the pieces in the same order. shareRunStart puts
 * five 64-bit numbers in front and broadcasts the whole as one message. Reading checks sizes
 * before it copies and throws on bytes that do not fit.
 */
#include "engine/parallel/handover.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

void packCount(std::string& bytes, std::uint64_t count) {
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
}

void packText(std::string& bytes, const std::string& text) {
    packCount(bytes, text.size());
    bytes += text;
}

// Reads the packed pieces in order.
struct Unpacker {
    const std::string& bytes;
    std::size_t at = 0;

    void take(void* into, std::size_t size) {
        // `at` never passes the end, so this subtraction cannot wrap, while `at + size` could
        // overflow on a corrupt size.
        if (bytes.size() - at < size) throw std::runtime_error("the parameters handed over by rank 0 are cut short");
        std::memcpy(into, bytes.data() + at, size);
        at += size;
    }
    std::uint64_t count() {
        std::uint64_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    std::string text() {
        const std::uint64_t size = count();
        // substr would quietly return a shorter text, and `at` would then move past the end.
        if (size > bytes.size() - at) throw std::runtime_error("the parameters handed over by rank 0 are cut short");
        std::string value = bytes.substr(at, size);
        at += size;
        return value;
    }
};

}  // namespace

std::string packParameterSet(const ParameterSet& p) {
    std::string bytes;
    packText(bytes, p.Path);
    packText(bytes, p.Version);
    packText(bytes, p.Comment);
    packCount(bytes, p.Names.size());
    for (const std::string& name : p.Names) packText(bytes, name);
    packCount(bytes, p.Values.size());
    bytes.append(reinterpret_cast<const char*>(p.Values.data()), p.Values.size() * sizeof(double));
    return bytes;
}

ParameterSet unpackParameterSet(const std::string& bytes) {
    Unpacker in{bytes};
    ParameterSet p;
    p.Path = in.text();
    p.Version = in.text();
    p.Comment = in.text();
    const std::uint64_t names = in.count();
    if (names > bytes.size()) throw std::runtime_error("the parameters handed over by rank 0 are cut short");
    for (std::uint64_t i = 0; i < names; ++i) p.Names.push_back(in.text());
    const std::uint64_t values = in.count();
    // Dividing avoids an overflow of `values * sizeof(double)`: 80 bytes can hold at most 10
    // values. It also comes before resize, so a corrupt count allocates nothing.
    if (values > bytes.size() / sizeof(double)) {
        throw std::runtime_error("the parameters handed over by rank 0 are cut short");
    }
    p.Values.resize(values);
    in.take(p.Values.data(), values * sizeof(double));
    // Bytes left over mean that the packing and the reading disagree on the layout.
    if (in.at != bytes.size()) throw std::runtime_error("the parameters handed over by rank 0 run on");
    return p;
}

RunStart shareRunStart(const RunStart& rankZeroStart) {
    if (rankCount() == 1) return rankZeroStart;
    std::string bytes;
    if (isRankZero()) {
        const Weighting& w = rankZeroStart.weighting;
        const std::int64_t head[5] = {rankZeroStart.status, static_cast<std::int64_t>(rankZeroStart.firstMolecule),
                                      w.copies, w.walks ? 1 : 0, rankZeroStart.batches ? 1 : 0};
        bytes.assign(reinterpret_cast<const char*>(head), sizeof head);
        // A refused run sends the five numbers alone, and the receiver tests the same status
        // before it unpacks.
        if (rankZeroStart.status == 0) bytes += packParameterSet(rankZeroStart.parameters);
    }
    broadcastBytes(bytes);
    if (isRankZero()) return rankZeroStart;
    std::int64_t head[5] = {0, 0, 0, 0, 0};
    if (bytes.size() < sizeof head) throw std::runtime_error("the run start handed over by rank 0 is cut short");
    std::memcpy(head, bytes.data(), sizeof head);
    RunStart start;
    start.status = static_cast<int>(head[0]);
    start.firstMolecule = static_cast<std::uint64_t>(head[1]);
    start.weighting.copies = static_cast<int>(head[2]);
    start.weighting.walks = head[3] != 0;
    start.batches = head[4] != 0;
    if (start.status == 0) start.parameters = unpackParameterSet(bytes.substr(sizeof head));
    return start;
}

}  // namespace tubeflow
