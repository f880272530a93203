/*
 * The component data record of the front-end component, and the reading of
 * its key texts and component identity from the settings file deployed
 * beside the executable.
 *
 * The keys belong to the deployed component, not to the launcher's source:
 * a component built anew comes with new keys, and only its settings file
 * changes.
 */
#define _XOPEN_SOURCE 700

#include "TAVISOL_MCC_COMPONENT_DATA.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum {
    PublicKeyDigits = 320,   /* hexadecimal DER encoding of an RSA public key */
    SessionKeyDigits = 256,
    IdentityDigits = 32      /* after the "Tavisol_" prefix, upper case */
};

#define IDENTITY_PREFIX "Tavisol_"
#define IDENTITY_LENGTH (sizeof IDENTITY_PREFIX - 1 + IdentityDigits)

static char __MCC_Tavisol_public_key[PublicKeyDigits + 1];
static char __MCC_Tavisol_session_key[SessionKeyDigits + 1];
static char __MCC_Tavisol_component_identity[IDENTITY_LENGTH + 1];

static const char* MCC_Tavisol_matlabpath_data[] = {
    "Tavisol/",
    "toolbox/compiler/deploy/",
    "$TOOLBOXMATLABDIR/general/",
    "$TOOLBOXMATLABDIR/ops/",
    "$TOOLBOXMATLABDIR/lang/",
    "$TOOLBOXMATLABDIR/elmat/",
    "$TOOLBOXMATLABDIR/elfun/",
    "$TOOLBOXMATLABDIR/specfun/",
    "$TOOLBOXMATLABDIR/matfun/",
    "$TOOLBOXMATLABDIR/datafun/",
    "$TOOLBOXMATLABDIR/polyfun/",
    "$TOOLBOXMATLABDIR/funfun/",
    "$TOOLBOXMATLABDIR/sparfun/",
    "$TOOLBOXMATLABDIR/scribe/",
    "$TOOLBOXMATLABDIR/graph2d/",
    "$TOOLBOXMATLABDIR/graph3d/",
    "$TOOLBOXMATLABDIR/specgraph/",
    "$TOOLBOXMATLABDIR/graphics/",
    "$TOOLBOXMATLABDIR/uitools/",
    "$TOOLBOXMATLABDIR/strfun/",
    "$TOOLBOXMATLABDIR/imagesci/",
    "$TOOLBOXMATLABDIR/iofun/",
    "$TOOLBOXMATLABDIR/audiovideo/",
    "$TOOLBOXMATLABDIR/timefun/",
    "$TOOLBOXMATLABDIR/datatypes/",
    "$TOOLBOXMATLABDIR/verctrl/",
    "$TOOLBOXMATLABDIR/codetools/",
    "$TOOLBOXMATLABDIR/helptools/",
    "$TOOLBOXMATLABDIR/winfun/",
    "$TOOLBOXMATLABDIR/demos/",
    "$TOOLBOXMATLABDIR/timeseries/",
    "$TOOLBOXMATLABDIR/hds/",
    "$TOOLBOXMATLABDIR/guide/",
    "$TOOLBOXMATLABDIR/plottools/",
    "toolbox/local/",
    "toolbox/compiler/",
    "toolbox/images/images/",
    "toolbox/images/imuitools/",
    "toolbox/images/iptutils/",
    "toolbox/shared/imageslib/",
    "toolbox/images/medformats/",
};

static const char* MCC_Tavisol_classpath_data[] = {"java/jar/toolbox/images.jar"};
static const char* MCC_Tavisol_libpath_data[] = {""};
static const char* MCC_Tavisol_app_opts_data[] = {""};
static const char* MCC_Tavisol_run_opts_data[] = {""};
static const char* MCC_Tavisol_warning_state_data[] = {"off:MATLAB:dispatcher:nameConflict"};

RuntimeComponentData __MCC_Tavisol_component_data = {
    __MCC_Tavisol_public_key,
    "Tavisol",
    "",
    __MCC_Tavisol_session_key,
    MCC_Tavisol_matlabpath_data,
    41,
    MCC_Tavisol_classpath_data,
    1,
    MCC_Tavisol_libpath_data,
    0,
    MCC_Tavisol_app_opts_data,
    0,
    MCC_Tavisol_run_opts_data,
    0,
    __MCC_Tavisol_component_identity,
    MCC_Tavisol_warning_state_data,
    1,
    NULL,
};

/* ---- Where the executable is ------------------------------------------ */

static bool isRegularFile(const char* name) {
    struct stat status;
    return stat(name, &status) == 0 && S_ISREG(status.st_mode);
}

/* The target of /proc/self/exe in a buffer grown until it fits. Null when
 * the link cannot be read, or when its target is no longer a file (an
 * executable that was replaced or removed while running reads as
 * "... (deleted)"). */
static char* linkedExecutable(void) {
    for (size_t size = 256; size <= ((size_t)1 << 20); size *= 2) {
        char* buffer = malloc(size);
        if (buffer == NULL) return NULL;
        const ssize_t length = readlink("/proc/self/exe", buffer, size);
        if (length < 0) {
            free(buffer);
            return NULL;
        }
        if ((size_t)length < size) {
            buffer[length] = '\0';
            if (isRegularFile(buffer)) return buffer;
            free(buffer);
            return NULL;
        }
        free(buffer); /* possibly cut short: try a larger buffer */
    }
    return NULL;
}

/* The executable that the program's own name stands for: a name with a '/'
 * is taken relative to the working directory, a bare name is looked up
 * along PATH as the shell found it (an empty entry is the working
 * directory). Symbolic links are resolved, as the kernel's link does. */
static char* namedExecutable(const char* programName) {
    if (programName == NULL || programName[0] == '\0') return NULL;
    if (strchr(programName, '/') != NULL) return realpath(programName, NULL);

    const char* searchPath = getenv("PATH");
    if (searchPath == NULL) return NULL;
    const size_t nameLength = strlen(programName);
    for (const char* entry = searchPath;;) {
        const char* end = strchr(entry, ':');
        const size_t entryLength = end != NULL ? (size_t)(end - entry) : strlen(entry);
        char* candidate = malloc(entryLength + 2 + nameLength + 1);
        if (candidate == NULL) return NULL;
        if (entryLength == 0) {
            memcpy(candidate, ".", 1);
            candidate[1] = '/';
            memcpy(candidate + 2, programName, nameLength + 1);
        } else {
            memcpy(candidate, entry, entryLength);
            candidate[entryLength] = '/';
            memcpy(candidate + entryLength + 1, programName, nameLength + 1);
        }
        if (access(candidate, X_OK) == 0 && isRegularFile(candidate)) {
            char* resolved = realpath(candidate, NULL);
            free(candidate);
            return resolved;
        }
        free(candidate);
        if (end == NULL) return NULL;
        entry = end + 1;
    }
}

/* The full name of the settings file beside the executable, or null. */
static char* settingsFileName(const char* programName) {
    char* executable = linkedExecutable();
    if (executable == NULL) executable = namedExecutable(programName);
    if (executable == NULL) return NULL;

    char* slash = strrchr(executable, '/');
    const size_t directoryLength = slash != NULL ? (size_t)(slash - executable) : 0;
    const size_t nameLength = sizeof TAVISOL_SETTINGS_FILE_NAME - 1;
    char* fileName = malloc(directoryLength + 1 + nameLength + 1);
    if (fileName != NULL) {
        memcpy(fileName, executable, directoryLength);
        fileName[directoryLength] = '/';
        memcpy(fileName + directoryLength + 1, TAVISOL_SETTINGS_FILE_NAME, nameLength + 1);
    }
    free(executable);
    return fileName;
}

/* ---- The settings file ------------------------------------------------
 *
 * Lines of the form `name = value`; blank lines and lines whose first
 * non-blank character is '#' are ignored. Each of the three names below
 * appears exactly once, and no other name appears.
 */

typedef struct {
    const char* name;
    char value[PublicKeyDigits + 1]; /* room for the longest value */
    bool seen;
} SettingsEntry;

enum { PublicKeyEntry, SessionKeyEntry, IdentityEntry, EntryCount };

static bool isHexDigits(const char* text, size_t length, bool upperCaseOnly) {
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'F';
        const bool lower = c >= 'a' && c <= 'f';
        if (!(digit || upper || (lower && !upperCaseOnly))) return false;
    }
    return true;
}

/* Null when value has the form that entry `which` requires, else the
 * requirement it fails. */
static const char* formProblem(int which, const char* value) {
    const size_t length = strlen(value);
    switch (which) {
    case PublicKeyEntry:
        if (length != PublicKeyDigits || !isHexDigits(value, length, false))
            return "is not 320 hexadecimal digits";
        return NULL;
    case SessionKeyEntry:
        if (length != SessionKeyDigits || !isHexDigits(value, length, false))
            return "is not 256 hexadecimal digits";
        return NULL;
    default: {
        const size_t prefixLength = sizeof IDENTITY_PREFIX - 1;
        if (length != IDENTITY_LENGTH || strncmp(value, IDENTITY_PREFIX, prefixLength) != 0 ||
            !isHexDigits(value + prefixLength, IdentityDigits, true))
            return "is not \"Tavisol_\" followed by 32 upper-case hexadecimal digits";
        return NULL;
    }
    }
}

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

/* Trims blanks (and a carriage return at the end) from text[0, length)
 * in place; returns the start of the trimmed text. */
static char* trim(char* text, size_t length) {
    while (length > 0 && (isBlank(text[length - 1]) || text[length - 1] == '\r')) --length;
    text[length] = '\0';
    while (isBlank(*text)) ++text;
    return text;
}

/* Reads the three entries from file; on failure writes the problem (one
 * line, no line feed) into problem and returns false. */
static bool readSettings(FILE* file, SettingsEntry entries[EntryCount], char* problem,
                         size_t problemSize) {
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    long lineNumber = 0;
    bool ok = true;
    while (ok && (length = getline(&line, &capacity, file)) >= 0) {
        ++lineNumber;
        if (length > 0 && line[length - 1] == '\n') --length;
        if (memchr(line, '\0', (size_t)length) != NULL) {
            snprintf(problem, problemSize, "line %ld holds a zero byte", lineNumber);
            ok = false;
            break;
        }
        char* text = trim(line, (size_t)length);
        if (text[0] == '\0' || text[0] == '#') continue;

        char* equals = strchr(text, '=');
        if (equals == NULL) {
            snprintf(problem, problemSize, "line %ld is not of the form name = value", lineNumber);
            ok = false;
            break;
        }
        char* name = trim(text, (size_t)(equals - text));
        char* value = trim(equals + 1, strlen(equals + 1));

        int which = 0;
        while (which < EntryCount && strcmp(entries[which].name, name) != 0) ++which;
        if (which == EntryCount) {
            snprintf(problem, problemSize, "line %ld: unknown name \"%.40s\"", lineNumber, name);
            ok = false;
        } else if (entries[which].seen) {
            snprintf(problem, problemSize, "line %ld: %s given a second time", lineNumber, name);
            ok = false;
        } else {
            const char* formFault = formProblem(which, value);
            if (formFault != NULL) {
                snprintf(problem, problemSize, "line %ld: %s %s", lineNumber, name, formFault);
                ok = false;
            } else {
                strcpy(entries[which].value, value);
                entries[which].seen = true;
            }
        }
    }
    if (ok && ferror(file)) {
        snprintf(problem, problemSize, "cannot be read (%s)", strerror(errno));
        ok = false;
    }
    free(line);
    for (int which = 0; ok && which < EntryCount; ++which) {
        if (!entries[which].seen) {
            snprintf(problem, problemSize, "%s is missing", entries[which].name);
            ok = false;
        }
    }
    return ok;
}

bool TavisolLoadComponentSettings(const char* programName) {
    char* fileName = settingsFileName(programName);
    if (fileName == NULL) {
        fprintf(stderr,
                "Tavisol: settings file " TAVISOL_SETTINGS_FILE_NAME
                " not found: the directory of the executable cannot be determined\n");
        return false;
    }

    SettingsEntry entries[EntryCount] = {
        {"public_key", "", false},
        {"session_key", "", false},
        {"component_identity", "", false},
    };
    char problem[160] = "";
    bool ok;
    FILE* file = fopen(fileName, "r");
    if (file == NULL) {
        snprintf(problem, sizeof problem, "cannot be opened (%s)", strerror(errno));
        ok = false;
    } else {
        ok = readSettings(file, entries, problem, sizeof problem);
        fclose(file);
    }

    if (ok) {
        strcpy(__MCC_Tavisol_public_key, entries[PublicKeyEntry].value);
        strcpy(__MCC_Tavisol_session_key, entries[SessionKeyEntry].value);
        strcpy(__MCC_Tavisol_component_identity, entries[IdentityEntry].value);
    } else {
        fprintf(stderr, "Tavisol: settings file %s: %s\n", fileName, problem);
    }
    free(fileName);
    return ok;
}
