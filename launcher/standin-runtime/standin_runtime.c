/*
 * A stand-in for the compiler runtime, for building and testing Tavisol on a
 * machine without the runtime. It implements the calls of runtime_api.h and
 * runs a stand-in front-end component: on mclMain the component prints each
 * of its arguments (argv[1] onwards) on a line of its own through the print
 * handler and returns 0.
 *
 * It is steered by its own environment variables, read at each call:
 *   TAVISOL_STANDIN_LOG    a file to which one line is appended per call:
 *                          the function's name, then the arguments that
 *                          matter, separated by single spaces;
 *   TAVISOL_STANDIN_FAIL   "application": mclInitializeApplication fails;
 *                          "runtime": mclmcrInitialize fails;
 *                          "instance": mclInitializeComponentInstance fails;
 *                          "main": the component returns status 3;
 *   TAVISOL_STANDIN_ERROR  a text that the component writes through the
 *                          error handler before it returns.
 */
#define _XOPEN_SOURCE 700

#include "runtime_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The status of the stand-in component's main function when told to fail. */
enum { FailedMainStatus = 3 };

struct RuntimeInstance {
    const RuntimeComponentData* data;
    RuntimeOutputHandler errorHandler;
    RuntimeOutputHandler printHandler;
};

static bool failureRequested(const char* what) {
    const char* fail = getenv("TAVISOL_STANDIN_FAIL");
    return fail != NULL && strcmp(fail, what) == 0;
}

/* Appends one line to the log file, if one is named. The line is written
 * with a single write on a descriptor opened for appending, so lines from
 * one process stay whole and in call order. */
static void logCall(const char* format, ...) {
    const char* logName = getenv("TAVISOL_STANDIN_LOG");
    if (logName == NULL || logName[0] == '\0') return;

    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if ((size_t)length > sizeof line - 2) length = (int)(sizeof line - 2);
    line[length++] = '\n';

    const int descriptor = open(logName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    ssize_t ignored = write(descriptor, line, (size_t)length);
    (void)ignored;
    close(descriptor);
}

bool mclInitializeApplication(const char** options, size_t count) {
    (void)options;
    logCall("mclInitializeApplication %zu", count);
    return !failureRequested("application");
}

int mclRunMain(RuntimeMainFunction run, int argc, const char** argv) {
    logCall("mclRunMain %d", argc);
    return run(argc, argv);
}

/* The directory part of name up to and including its last '/', or "./" for
 * a bare name; cut to fit the buffer. */
bool separatePathName(const char* name, char* buffer, size_t size) {
    logCall("separatePathName %zu", size);
    if (buffer == NULL || size == 0) return false;
    const char* directory = "./";
    size_t length = 2;
    if (name != NULL) {
        const char* slash = strrchr(name, '/');
        if (slash != NULL) {
            directory = name;
            length = (size_t)(slash - name) + 1;
        }
    }
    const bool fits = length < size;
    if (!fits) length = size - 1;
    memcpy(buffer, directory, length);
    buffer[length] = '\0';
    return fits;
}

bool mclmcrInitialize(void) {
    logCall("mclmcrInitialize");
    return !failureRequested("runtime");
}

bool mclInitializeComponentInstance(RuntimeInstanceHandle* instance,
                                    const RuntimeComponentData* data,
                                    bool useComponentPath, int kind, int flags,
                                    RuntimeOutputHandler errorHandler,
                                    RuntimeOutputHandler printHandler) {
    logCall("mclInitializeComponentInstance %s %s %d %d %d",
            data != NULL && data->componentName != NULL ? data->componentName : "(null)",
            data != NULL && data->componentIdentity != NULL ? data->componentIdentity : "(null)",
            useComponentPath ? 1 : 0, kind, flags);
    if (instance == NULL || data == NULL || failureRequested("instance")) return false;
    struct RuntimeInstance* created = malloc(sizeof *created);
    if (created == NULL) return false;
    created->data = data;
    created->errorHandler = errorHandler;
    created->printHandler = printHandler;
    *instance = created;
    return true;
}

/* The stand-in front-end component. */
static int standinComponent(const struct RuntimeInstance* instance, int argc, const char** argv) {
    for (int i = 1; i < argc; ++i) {
        instance->printHandler(argv[i]);
        instance->printHandler("\n");
    }
    const char* errorText = getenv("TAVISOL_STANDIN_ERROR");
    if (errorText != NULL) instance->errorHandler(errorText);
    return failureRequested("main") ? FailedMainStatus : 0;
}

int mclMain(RuntimeInstanceHandle instance, int argc, const char** argv,
            const char* name, int outputCount) {
    logCall("mclMain %d %s %d", argc, name != NULL ? name : "(null)", outputCount);
    if (instance == NULL) return -1;
    return standinComponent(instance, argc, argv);
}

void mclWaitForFiguresToDie(RuntimeInstanceHandle instance) {
    logCall("mclWaitForFiguresToDie %s", instance == NULL ? "null" : "instance");
}

bool mclTerminateInstance(RuntimeInstanceHandle* instance) {
    logCall("mclTerminateInstance");
    if (instance == NULL || *instance == NULL) return false;
    free(*instance);
    *instance = NULL;
    return true;
}

bool mclTerminateApplication(void) {
    logCall("mclTerminateApplication");
    return true;
}

int mclWrite(int descriptor, const void* text, size_t size) {
    logCall("mclWrite %d %zu", descriptor, size);
    const char* bytes = text;
    size_t written = 0;
    while (written < size) {
        const ssize_t count = write(descriptor, bytes + written, size - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += (size_t)count;
    }
    return (int)written;
}
