/*
 * Writes and reads back the short text file from which a continued run takes its key and next
 * molecule index. The reader checks the lines in their fixed order and returns at the first that
 * does not match, with fields from earlier lines already filled in. A caller therefore has to look
 * at `present`, then at `error`, before using the rest.
 */
#include "results/molecule_index.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "results/format.h"
#include "results/read_back_file.h"
#include "results/result_file.h"
#include "results/statistics_export.h"

namespace tubeflow {

namespace {

std::string hexWord(std::uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", word);
    return text;
}

// The digits after `prefix` on `line`, as a whole number of at most 64 bits
// in the given base; false when the line is anything else.
bool readNumber(const std::string& text, int base, std::uint64_t& value) {
    // The digits are checked first because strtoull would also take leading blanks, a sign
    // (wrapping "-1" to a huge value) or a second 0x.
    if (text.empty() || text.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
                            std::string::npos) {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
    if (errno == ERANGE) return false;
    value = v;
    return true;
}

bool after(const std::string& line, const std::string& prefix, std::string& rest) {
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    rest = line.substr(prefix.size());
    return true;
}

}  // namespace

bool writeMoleculeIndex(const std::string& Path, const std::array<std::uint32_t, 2>& key, std::uint64_t nextMolecule,
                        int copies, ResultSet* set) {
    const std::string name = resultFileName(Path, MoleculeIndexFileName);
    ResultFile file(name, set);
    std::ostream& out = file.stream();
    out << "Generator: " << MoleculeGenerator << '\n'
        << "Key: " << hexWord(key[0]) << ' ' << hexWord(key[1]) << '\n'
        << "Next molecule: " << nextMolecule << '\n';
    if (copies > 0) out << "Copies: " << copies << '\n';
    writtenFileList() << name << std::endl;
    return file.commit();
}

MoleculeIndex readMoleculeIndex(const std::string& Path) {
    MoleculeIndex index;
    const std::string name = resultFileName(Path, MoleculeIndexFileName);
    // Four short lines at most.
    ReadBackFile file(name, {4 * 258, 256});
    // A missing file is no error: `present` stays false and `error` empty.
    index.present = !file.missing();
    if (!index.present) return index;
    std::string lines[3];
    std::string_view text;
    for (int i = 0; i < 3; ++i) {
        if (!file.next(text)) {
            index.error = name + (file.failure().empty() ? ": line " + std::to_string(i + 1) + " is missing"
                                                         : " " + file.failure());
            return index;
        }
        lines[i] = text;
    }
    std::string rest;
    if (!after(lines[0], "Generator: ", rest) || rest != MoleculeGenerator) {
        index.error = name + ": line 1 is not \"Generator: " + MoleculeGenerator + "\"";
        return index;
    }
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    // The search starts past the blank inside "Key: ". In "Key: 0x6c2a01f3 0x0b5e7d91" it finds
    // 15, so the first word's digits are the 8 characters from 7 and the second's begin at 18.
    const std::size_t space = lines[1].find(' ', 5);
    // The prefix and the blank are tested first: they guarantee that the substr calls after them
    // start within the line.
    if (!after(lines[1], "Key: 0x", rest) || space == std::string::npos ||
        !readNumber(lines[1].substr(7, space - 7), 16, k0) || lines[1].compare(space, 3, " 0x") != 0 ||
        !readNumber(lines[1].substr(space + 3), 16, k1) || k0 > 0xffffffffu || k1 > 0xffffffffu) {
        index.error = name + ": line 2 is not \"Key: \" and two hexadecimal 32-bit words";
        return index;
    }
    index.key = {static_cast<std::uint32_t>(k0), static_cast<std::uint32_t>(k1)};
    if (!after(lines[2], "Next molecule: ", rest) || !readNumber(rest, 10, index.nextMolecule)) {
        index.error = name + ": line 3 is not \"Next molecule: \" and a whole number";
        return index;
    }
    if (file.next(text)) {
        const std::string copiesLine(text);
        std::uint64_t K = 0;
        // K & (K - 1) clears the lowest set bit: 256 gives 0 and passes, 384 leaves 256 and is
        // refused. Zero would pass that test, hence K < 1.
        if (!after(copiesLine, "Copies: ", rest) || !readNumber(rest, 10, K) || K < 1 || K > 1024 || (K & (K - 1)) != 0) {
            index.error = name + ": line 4 is not \"Copies: \" and a power of two from 1 to 1024";
            return index;
        }
        index.copies = static_cast<int>(K);
    }
    if (file.next(text)) index.error = name + ": more than four lines";
    // next() also returns false on a read failure, which must not pass for an absent Copies line;
    // checked last, it replaces the message about extra lines.
    if (!file.failure().empty()) index.error = name + " " + file.failure();
    return index;
}

}  // namespace tubeflow
