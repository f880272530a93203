/* Loaded before the C library into a tubeflow under test: the rename with the
 * number given in TUBEFLOW_TEST_KILL_AT_RENAME (counted from 1 in this
 * process) is done, and the process then ends at once by SIGKILL, as a
 * machine that loses power between two renames. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*) = NULL;
    static long count = 0;
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int result = real(from, to);
    const char* at = getenv("TUBEFLOW_TEST_KILL_AT_RENAME");
    if (at != NULL && ++count == atol(at)) raise(SIGKILL);
    return result;
}
