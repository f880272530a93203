#ifndef TAVISOL_RUNTIME_API_H
#define TAVISOL_RUNTIME_API_H
/*
 * The calls that Tavisol makes into the compiler runtime (mclmcrrt76), and
 * the component data record that it hands to the runtime.
 *
 * These declarations are the launcher's own: the types below are the
 * launcher's choice of how the runtime is called. The stand-in runtime in
 * standin-runtime/ implements exactly these; a real runtime library linked
 * in its place must export the same names with the same calling convention.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One component instance inside the runtime; null until it is created. */
typedef struct RuntimeInstance* RuntimeInstanceHandle;

/* An output handler: the runtime passes it each piece of the component's
 * output as a zero-terminated text; it returns the count that the runtime's
 * write reported. */
typedef int (*RuntimeOutputHandler)(const char* text);

/* The function that the runtime runs on the launcher's behalf. */
typedef int (*RuntimeMainFunction)(int argc, const char** argv);

/* The component data record, fields in the order the runtime reads them.
 * Texts are zero-terminated single-byte strings, lists are arrays of
 * pointers to such strings, counts are 32-bit integers. */
typedef struct RuntimeComponentData {
    const char* publicKey;          /*  1: 320 hexadecimal digits */
    const char* componentName;      /*  2 */
    const char* componentText;      /*  3: empty */
    const char* sessionKey;         /*  4: 256 hexadecimal digits */
    const char** matlabPath;        /*  5 */
    int32_t matlabPathCount;        /*  6 */
    const char** classPath;         /*  7 */
    int32_t classPathCount;         /*  8 */
    const char** libraryPath;       /*  9 */
    int32_t libraryPathCount;       /* 10 */
    const char** applicationOptions; /* 11 */
    int32_t applicationOptionCount; /* 12 */
    const char** runOptions;        /* 13 */
    int32_t runOptionCount;         /* 14 */
    const char* componentIdentity;  /* 15: "Tavisol_" + 32 upper-case hex digits */
    const char** warningState;      /* 16 */
    int32_t warningStateCount;      /* 17 */
    const char* launcherPath;       /* 18: set at run time */
} RuntimeComponentData;

/* Starts the runtime application with the given run options; true when it
 * is initialised. */
bool mclInitializeApplication(const char** options, size_t count);

/* Calls run(argc, argv) and returns its result. */
int mclRunMain(RuntimeMainFunction run, int argc, const char** argv);

/* Fills buffer (of size bytes) with the directory of the program whose own
 * name (argv[0]) is name; true when it fits. */
bool separatePathName(const char* name, char* buffer, size_t size);

/* Readies the runtime library; true when it is ready. */
bool mclmcrInitialize(void);

/* Creates a component instance from its data record and stores its handle in
 * *instance; the error handler and the print handler receive the
 * component's error and normal output. True when the instance was created. */
bool mclInitializeComponentInstance(RuntimeInstanceHandle* instance,
                                    const RuntimeComponentData* data,
                                    bool useComponentPath, int kind, int flags,
                                    RuntimeOutputHandler errorHandler,
                                    RuntimeOutputHandler printHandler);

/* Runs the component's function `name` with argc, argv; returns its status,
 * 0 for success. */
int mclMain(RuntimeInstanceHandle instance, int argc, const char** argv,
            const char* name, int outputCount);

/* Returns when every figure window of the component has been closed. */
void mclWaitForFiguresToDie(RuntimeInstanceHandle instance);

/* Ends the instance and sets *instance to null. */
bool mclTerminateInstance(RuntimeInstanceHandle* instance);

/* Shuts the runtime application down. */
bool mclTerminateApplication(void);

/* Writes size bytes of text to descriptor (1 standard output, 2 standard
 * error); returns the count written. */
int mclWrite(int descriptor, const void* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
