// Tavisol on the stand-in runtime: exit statuses, the order of the runtime
// calls, the two output handlers, the component instance's lifecycle and the
// settings file beside the executable.
//
// Whole runs execute the built Tavisol (or a copy of it) in a child process;
// the handler and instance checks call the launcher's functions in this
// process. The stand-in runtime logs its calls to TAVISOL_STANDIN_LOG.

#include "TAVISOL_MAIN.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Checks a launcher from outside and from inside. The run fixtures pass a log name, an optional
// failure point and an optional error text to runProgram, which forks, sends both outputs to files
// and returns them with the exit status; the runtime calls are then read back from the log. The
// in-process fixture sets the same log variable here and calls the launcher's functions directly,
// so its tests share the launcher's state and must end any instance they start. Each fixture keeps
// its files in its own TempDir.
extern "C" char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer;
        // pattern then holds the real name.
        std::string pattern = (fs::temp_directory_path() / "tavisol-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        // Links in the temporary path are resolved because a settings test searches the launcher's
        // message for this exact path.
        path_ = fs::canonical(pattern).string();
    }
    ~TempDir() {
        // The error_code overload reports instead of throwing, as a destructor must not throw; a
        // failed removal leaves the directory behind.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the first object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& name, const std::string& contents) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + name);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing file gives no lines, so a log that was never created equals an empty list. Line feeds
// are dropped, and a last line without one still counts.
std::vector<std::string> readLines(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The runtime calls of a log, without the writes of the output handlers.
std::vector<std::string> runtimeCalls(const std::string& logName) {
    std::vector<std::string> calls;
    for (const std::string& line : readLines(logName))
        if (line.rfind("mclWrite ", 0) != 0) calls.push_back(line);
    return calls;
}

// The first word of each log line.
std::vector<std::string> callNames(const std::string& logName) {
    std::vector<std::string> names;
    // A line without a blank gives npos, and substr then keeps it whole, as for
    // "mclmcrInitialize".
    for (const std::string& line : readLines(logName)) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// Takes the first line that begins with the name and exactly " = "; the 3 skips those characters.
// For component_identity (18 characters) the value starts at index 21. Throws when there is no
// such line.
std::string settingsValue(const std::string& fileName, const std::string& name) {
    for (const std::string& line : readLines(fileName))
        if (line.rfind(name + " = ", 0) == 0) return line.substr(name.size() + 3);
    throw std::runtime_error("no " + name + " in " + fileName);
}

// exitStatus is 0 to 255 for a child that exited and -1000 for one that ended otherwise, such as
// by a signal.
struct RunResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

struct Environment {
    std::string log;                   // TAVISOL_STANDIN_LOG
    std::string fail;                  // TAVISOL_STANDIN_FAIL, when not empty
    std::optional<std::string> error;  // TAVISOL_STANDIN_ERROR
};

// Runs program with the arguments in a child process, with the stand-in's
// variables of this process replaced by those of env; output goes through
// files in dir.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& env, const TempDir& dir) {
    // The 16 is the length of "TAVISOL_STANDIN_": such variables are left out of the copy, so
    // settings in the caller's environment cannot alter a run or appear twice.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TAVISOL_STANDIN_", 16) != 0) variables.emplace_back(*entry);
    variables.push_back("TAVISOL_STANDIN_LOG=" + env.log);
    if (!env.fail.empty()) variables.push_back("TAVISOL_STANDIN_FAIL=" + env.fail);
    // An error text of "" is still passed as a set, empty variable; only nullopt leaves it out.
    // fail makes no such difference: empty means not set.
    if (env.error) variables.push_back("TAVISOL_STANDIN_ERROR=" + *env.error);

    // envp and argv point into the strings of variables and args, so neither vector may change
    // from here until execve. Both arrays end with the null pointer execve requires.
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // The program path is argument 0, so a run with the one argument "alpha" has an argument count
    // of 2, the number seen in the expected mclRunMain and mclMain lines.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string outName = dir.file("stdout.txt");
    const std::string errName = dir.file("stderr.txt");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start " + program);
    // The child leaves through execve or _exit only: a return or exit would run the tests' own
    // code or flush this process's buffered output a second time. Status 127 marks a failed setup
    // or start and matches no status expected here.
    if (child == 0) {
        const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; only that error is retried.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + program);
    }
    RunResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    result.out = readFile(outName);
    result.err = readFile(errName);
    return result;
}

// -1 as a process exit status.
constexpr int InstanceFailureStatus = 255;

const std::string BuiltSettings = fs::path(TAVISOL_EXECUTABLE).parent_path().string() + "/Tavisol.settings";

class LauncherRun : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& arguments, const std::string& fail = "",
                  std::optional<std::string> error = std::nullopt) {
        return runProgram(TAVISOL_EXECUTABLE, arguments, {logName, fail, error}, dir);
    }
    // Must stay before logName, whose initialiser calls dir.file: members are initialised in the
    // order of their declaration.
    TempDir dir;
    const std::string logName = dir.file("calls.log");
};

// The second argument holds a blank and must stay one line; no shell takes part that could split
// it.
TEST_F(LauncherRun, PrintsEachArgumentOnALineOfItsOwn) {
    const RunResult result = run({"alpha", "beta gamma"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "alpha\nbeta gamma\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(LauncherRun, ExitStatusAndRuntimeCallsForEachOutcome) {
    // The built settings file is the stand-in component's; its identity
    // reaches the runtime with the instance.
    const std::string instance = "mclInitializeComponentInstance Tavisol " +
                                 settingsValue(TAVISOL_STANDIN_SETTINGS, "component_identity") + " 1 0 0";
    // The calls shared by every outcome that gets past mclInitializeApplication; the cases below
    // append what follows.
    const std::vector<std::string> start = {"mclInitializeApplication 0", "mclRunMain 2",
                                            "separatePathName 521", "mclmcrInitialize"};
    // calls is taken by value, so start itself stays unchanged for the next case.
    auto with = [&](std::vector<std::string> calls, const std::vector<std::string>& more) {
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    struct Outcome {
        const char* fail;
        int exitStatus;
        const char* out;
        std::vector<std::string> calls;
    };
    // Each failure cuts the sequence at its own step. After a failed runtime or instance no
    // terminate call is expected, while a failed main still ends both the instance and the
    // application. Its "alpha" is expected too, since the output comes before the status 3.
    const Outcome outcomes[] = {
        {"", 0, "alpha\n",
         with(start, {instance, "mclMain 2 Tavisol 1", "mclWaitForFiguresToDie null", "mclTerminateInstance",
                      "mclTerminateApplication"})},
        {"application", 0, "", {"mclInitializeApplication 0"}},
        {"runtime", InstanceFailureStatus, "", start},
        {"instance", InstanceFailureStatus, "", with(start, {instance})},
        // A failed main: its status, and no waiting for figures.
        {"main", 3, "alpha\n",
         with(start, {instance, "mclMain 2 Tavisol 1", "mclTerminateInstance", "mclTerminateApplication"})},
    };
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(std::string("TAVISOL_STANDIN_FAIL=") + outcome.fail);
        // With the old log gone, the calls compared below can come from this run only.
        std::remove(logName.c_str());
        const RunResult result = run({"alpha"}, outcome.fail);
        EXPECT_EQ(result.exitStatus, outcome.exitStatus);
        EXPECT_EQ(result.out, outcome.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(runtimeCalls(logName), outcome.calls);
    }
}

TEST_F(LauncherRun, ErrorOutputEndsWithExactlyOneLineFeed) {
    // A line feed is added only to text that is not empty and does not end with one:
    // "first\nsecond" gains one at its end, its inner one is left alone, and "" writes nothing.
    const struct {
        const char* text;
        const char* err;
    } cases[] = {
        {"index out of range", "index out of range\n"},
        {"index out of range\n", "index out of range\n"},
        {"first\nsecond", "first\nsecond\n"},
        {"\n", "\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("error text \"") + c.text + "\"");
        // The explicit string makes the optional hold a value even for "", so the variable is set
        // in that case too.
        const RunResult result = run({"x"}, "", std::string(c.text));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "x\n");
    }
}

// ---- The launcher's functions in this process ---------------------------

// Sends what is written to descriptor (1 or 2) into a file while it lives.
class CapturedDescriptor {
public:
    CapturedDescriptor(int descriptor, const std::string& fileName) : descriptor_(descriptor), fileName_(fileName) {
        // Output still waiting in stdio buffers goes to the old target first; otherwise it could
        // land in the file and spoil the comparison.
        std::fflush(nullptr);
        // Keeps the original target open under another number, so that restore can put it back.
        saved_ = dup(descriptor);
        const int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, descriptor);
        // The descriptor now refers to the same open file, so this number is no longer needed.
        close(file);
    }
    // Restores before reading, so a failed check made with the result prints to the real output.
    // It holds what has reached the descriptor by then; a later call reads the file again.
    std::string text() {
        restore();
        return readFile(fileName_);
    }
    ~CapturedDescriptor() { restore(); }

private:
    // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
    // call does nothing.
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, descriptor_);
        close(saved_);
        saved_ = -1;
    }
    int descriptor_;
    std::string fileName_;
    int saved_ = -1;
};

class LauncherInProcess : public ::testing::Test {
protected:
    // Clears failure and error settings inherited from the environment, then points the log into
    // this test's directory, replacing any earlier value.
    void SetUp() override {
        unsetenv("TAVISOL_STANDIN_FAIL");
        unsetenv("TAVISOL_STANDIN_ERROR");
        setenv("TAVISOL_STANDIN_LOG", logName.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAVISOL_STANDIN_LOG");
        // The tests share one process: an instance left by one would make the next one's
        // initialise calls keep it, and no start would be logged.
        TavisolTerminate();
    }
    TempDir dir;
    const std::string logName = dir.file("calls.log");
};

TEST_F(LauncherInProcess, TerminateWithoutInstanceDoesNothing) {
    TavisolTerminate();
    EXPECT_EQ(readLines(logName), std::vector<std::string>{});
}

// The later initialise calls, with or without handlers, must return true yet add nothing to the
// log. The log grows through the whole test, so each list holds all calls so far.
TEST_F(LauncherInProcess, SecondInitialiseKeepsTheFirstInstance) {
    ASSERT_TRUE(TavisolInitialize());
    EXPECT_TRUE(TavisolInitializeWithHandlers(mclDefaultErrorHandler, mclDefaultPrintHandler));
    EXPECT_TRUE(TavisolInitialize());
    EXPECT_EQ(callNames(logName), (std::vector<std::string>{"mclmcrInitialize", "mclInitializeComponentInstance"}));

    TavisolTerminate();
    TavisolTerminate();  // the instance has gone: nothing more to end
    EXPECT_EQ(callNames(logName), (std::vector<std::string>{"mclmcrInitialize", "mclInitializeComponentInstance",
                                                            "mclTerminateInstance"}));
}

// The count includes an added line feed: "bad size" has 8 characters and the error handler returns
// 9. The print handler adds none, so "plot ready" gives 10.
TEST_F(LauncherInProcess, HandlersWriteTheirTextAndReturnTheWrittenCount) {
    const struct {
        int (*handler)(const char*);
        int descriptor;
        const char* text;
        const char* written;
        int count;
    } cases[] = {
        {mclDefaultPrintHandler, 1, "plot ready", "plot ready", 10},
        {mclDefaultPrintHandler, 1, "plot ready\n", "plot ready\n", 11},
        {mclDefaultPrintHandler, 1, "", "", 0},
        {mclDefaultErrorHandler, 2, "bad size", "bad size\n", 9},
        {mclDefaultErrorHandler, 2, "bad size\n", "bad size\n", 9},
        {mclDefaultErrorHandler, 2, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("descriptor ") + std::to_string(c.descriptor) + ", text \"" + c.text + "\"");
        // Made anew for each case, which empties the file; text() below puts the descriptor back
        // before either check can report.
        CapturedDescriptor captured(c.descriptor, dir.file("captured.txt"));
        const int count = c.handler(c.text);
        EXPECT_EQ(captured.text(), c.written);
        EXPECT_EQ(count, c.count);
    }
}

// ---- The settings file ----------------------------------------------------

const std::string PublicKey = [] {
    // Each round adds 22 digits: 14 rounds give 308, the 15th gives 330, and the cut leaves
    // exactly 320. Digits of both letter cases are included, so both must be accepted.
    std::string key;
    while (key.size() < 320) key += "0123456789abcdefABCDEF";
    return key.substr(0, 320);
}();
// 256 hex digits; the case that appends one digit has 257.
const std::string SessionKey = std::string(128, 'F') + std::string(128, '0');
// An 8-character prefix and 32 upper-case hex digits, 40 in all, so substr(0, 39) is one digit
// short.
const std::string Identity = "Tavisol_0123456789ABCDEF0123456789ABCDEF";

// Ends with a line feed, so a case can append a further line to a complete file.
std::string settingsText(const std::string& publicKey, const std::string& sessionKey, const std::string& identity) {
    return "public_key = " + publicKey + "\nsession_key = " + sessionKey + "\ncomponent_identity = " + identity + "\n";
}

// A copy of Tavisol in a directory of its own, with a settings file of the
// test's making beside it.
class LauncherSettings : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir.file("bin"));
        // The settings file is not copied along: until a test writes one, there is none beside
        // this copy.
        fs::copy_file(TAVISOL_EXECUTABLE, executable);
    }
    // The program is a parameter so that a link to the copy can be started as well. The empty
    // braces leave the error variable unset.
    RunResult run(const std::string& program) { return runProgram(program, {"alpha"}, {logName, "", {}}, dir); }
    TempDir dir;
    const std::string executable = dir.file("bin/Tavisol");
    const std::string settings = dir.file("bin/Tavisol.settings");
    const std::string logName = dir.file("calls.log");
};

TEST_F(LauncherSettings, KeysAndIdentityComeFromTheFileBesideTheExecutable) {
    // Comments, blank lines, blanks around names and values, CR LF line ends.
    writeFile(settings, "# made for the test\r\n\r\n  component_identity=" + Identity + " \r\n\tpublic_key =\t" +
                            PublicKey + "\r\nsession_key = " + SessionKey + "\r\n");
    // Run directly, and through a link in another directory: the file is
    // looked for beside the executable itself.
    fs::create_directory(dir.file("elsewhere"));
    fs::create_symlink(executable, dir.file("elsewhere/Tavisol"));
    for (const std::string& program : {executable, dir.file("elsewhere/Tavisol")}) {
        SCOPED_TRACE(program);
        std::remove(logName.c_str());
        const RunResult result = run(program);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "alpha\n");
        const std::vector<std::string> calls = runtimeCalls(logName);
        // Four calls come before the instance (application, main, path, runtime), which puts it at
        // index 4; the check stops the test before a shorter list is indexed.
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(calls[4], "mclInitializeComponentInstance Tavisol " + Identity + " 1 0 0");
    }
}

TEST_F(LauncherSettings, MissingOrMalformedFileEndsWithOneLineAndStatusMinusOne) {
    // Apart from the absent and the empty file, each case departs from a valid file in one point,
    // so a case that wrongly passes shows which rule was not applied.
    const struct {
        const char* what;
        std::optional<std::string> contents;  // none: no file
    } cases[] = {
        {"no file", std::nullopt},
        {"empty file", ""},
        {"public key one digit short", settingsText(PublicKey.substr(1), SessionKey, Identity)},
        {"public key with a non-hex digit", settingsText("g" + PublicKey.substr(1), SessionKey, Identity)},
        {"session key one digit long", settingsText(PublicKey, SessionKey + "0", Identity)},
        {"identity in lower case", settingsText(PublicKey, SessionKey, "Tavisol_0123456789abcdef0123456789abcdef")},
        {"identity with another prefix", settingsText(PublicKey, SessionKey, "Tavisel_0123456789ABCDEF0123456789ABCDEF")},
        {"identity one digit short", settingsText(PublicKey, SessionKey, Identity.substr(0, 39))},
        {"session key missing", "public_key = " + PublicKey + "\ncomponent_identity = " + Identity + "\n"},
        {"unknown name", settingsText(PublicKey, SessionKey, Identity) + "private_key = 00\n"},
        {"name given twice", settingsText(PublicKey, SessionKey, Identity) + "session_key = " + SessionKey + "\n"},
        {"line without a value", settingsText(PublicKey, SessionKey, Identity) + "component_identity\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's file, so that a case without contents really runs without
        // one.
        std::remove(settings.c_str());
        if (c.contents) writeFile(settings, *c.contents);
        const RunResult result = run(executable);
        EXPECT_EQ(result.exitStatus, InstanceFailureStatus);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(settings), std::string::npos) << result.err;
        // The first line feed must be the last character, which allows one line only. For empty
        // output both sides are npos and this holds, so it is the path check above that requires a
        // message.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        // The settings must be refused before the first runtime call. The log is not removed
        // between cases, so a log made by one case fails the later ones too.
        EXPECT_FALSE(fs::exists(logName)) << "the runtime was started";
    }
}

TEST(LauncherBuild, WritesTheStandinSettingsBesideTavisol) {
    EXPECT_EQ(readFile(BuiltSettings), readFile(TAVISOL_STANDIN_SETTINGS));
}

}  // namespace
