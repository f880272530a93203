#include "engine/input/output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/input/parameter_file.h"
#include "results/format.h"

namespace tubeflow {

namespace {

// Path as a message shows it: a NUL byte as \0.
std::string shownPath(const std::string& Path) {
    std::string shown;
    for (char ch : Path) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return shown;
}

// The longest result file name of a run: Path followed by the longest bare
// name, with the highest configuration number where one is appended.
std::string longestResultFileName(const std::string& Path, int n) {
    std::string longest;
    const auto consider = [&longest](const std::string& name) {
        if (name.size() > longest.size()) longest = name;
    };
    for (const char* bare : {"Progress.txt", "Simulation_Summary.txt", "Statistics_Tube.txt",
                             "AngularDistributionHistogram.txt", "PressureDistribution.txt", "Configuration.txt"}) {
        consider(resultFileName(Path, bare));
    }
    if (n > 0) {
        for (const char* stem :
             {"Image_Config", "Profiles_Config", "Statistics_Substrate_Config", "Statistics_export_Config"}) {
            consider(configurationFileName(Path, stem, n));
        }
    }
    return longest;
}

// The directory part of Path: everything up to its last '/', or the working
// directory when Path has none.
std::string outputDirectory(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return Path.substr(0, slash);
}

}  // namespace

void checkResultFileNames(const std::string& Path, int n, const std::string& fileName) {
    const std::size_t nul = Path.find('\0');
    if (nul != std::string::npos) {
        throw InputError(fileName + " line 1: Path \"" + shownPath(Path) + "\" holds a NUL byte at character " +
                         std::to_string(nul + 1) + ", which no file name can hold");
    }
    const std::string longest = longestResultFileName(Path, n);
    if (longest.size() > MaxFileNameLength) {
        throw InputError(fileName + " line 1: Path is " + std::to_string(Path.size()) +
                         " characters long, so the result file name Path + \"" + longest.substr(Path.size()) +
                         "\" would be " + std::to_string(longest.size()) + " characters, at most " +
                         std::to_string(MaxFileNameLength) + " are supported");
    }
}

// A test file is made and removed at once: an access test passes where
// nothing can be created, as in /proc/ for root.
void checkOutputDirectory(const std::string& Path, const std::string& fileName) {
    const std::string directory = outputDirectory(Path);
    const std::string where = fileName + " line 1: Path \"" + Path + "\": ";
    struct stat status {};
    // A Path that names a directory but lacks the final '/' would scatter the
    // result files beside that directory (Path followed by each bare name):
    // refused, since the directory was plainly meant.
    if (!Path.empty() && Path.back() != '/' && stat(Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw InputError(where + "names the directory " + Path + " but does not end with '/', so the result files " +
                         "would be named " + Path + "Image_Config1.txt ... beside it, not in it; end Path with '/' (" +
                         Path + "/)");
    }
    if (stat(directory.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            const std::string relative =
                directory[0] == '/' ? std::string() : " (relative to the working directory " + workingDirectory() + ")";
            throw InputError(where + "the output directory " + directory + " does not exist" + relative +
                             "; create it with mkdir -p " + directory);
        }
        throw InputError(where + "the output directory " + directory + " cannot be reached: " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) throw InputError(where + directory + " is not a directory");
    std::string probe = directory + "/.tubeflow-write-test-XXXXXX";
    const int descriptor = mkstemp(probe.data());
    if (descriptor < 0) {
        throw InputError(where + "no file can be made in the output directory " + directory + ": " +
                         std::strerror(errno));
    }
    close(descriptor);
    unlink(probe.c_str());
}

}  // namespace tubeflow
