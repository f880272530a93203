#pragma once
// The parallel mode's continuation file, Path + "Molecules.txt": which
// generator and key the molecules of the directory's runs drew from, and the
// index of the next molecule, so that a continued run never repeats one.
//
//   Generator: Philox4x32-10
//   Key: 0x6c2a01f3 0x0b5e7d91
//   Next molecule: 1234567
//   Copies: 256
//
// The last line only in a set made with rotated copies (--copies): the copies
// per transmitted molecule of the run that wrote it (a set's runs may differ
// in it; the counts are sums of weights either way).

#include <array>
#include <cstdint>
#include <string>

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

constexpr const char* MoleculeIndexFileName = "Molecules.txt";
constexpr const char* MoleculeGenerator = "Philox4x32-10";

struct MoleculeIndex {
    bool present = false;        // the file exists
    std::uint64_t nextMolecule = 0;
    std::array<std::uint32_t, 2> key{};
    int copies = 0;              // 0 without a Copies line
    std::string error;           // one line naming the file and the line when it does not read
};

// Writes the file as part of the open result set; false when it failed.
bool writeMoleculeIndex(const std::string& Path, const std::array<std::uint32_t, 2>& key, std::uint64_t nextMolecule,
                        int copies = 0, ResultSet* set = nullptr);

MoleculeIndex readMoleculeIndex(const std::string& Path);

}  // namespace tubeflow
