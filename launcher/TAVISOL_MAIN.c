/*
 * Tavisol: starts the compiler runtime, runs the front-end component in it
 * with the launcher's own command line, waits until the component's figure
 * windows are closed, and shuts the runtime down.
 *
 * Exit status: the component's status (0 for success); -1 when the component
 * instance cannot be created (or its settings file is missing or
 * malformed); 0 when the runtime application cannot be initialised.
 */
#include "TAVISOL_MAIN.h"
#include "TAVISOL_MCC_COMPONENT_DATA.h"

#include <stddef.h>
#include <string.h>

/* The component's main function inside its archive. */
#define TAVISOL_MAIN_FUNCTION "Tavisol"

/* The size of the buffer that receives the launcher's path. */
enum { LauncherPathSize = 521 };

static RuntimeInstanceHandle _mcr_inst = NULL;

int mclDefaultPrintHandler(const char* text) {
    return mclWrite(1, text, strlen(text));
}

int mclDefaultErrorHandler(const char* text) {
    const size_t length = strlen(text);
    int written = mclWrite(2, text, length);
    if (length > 0 && text[length - 1] != '\n') written += mclWrite(2, "\n", 1);
    return written;
}

bool TavisolInitializeWithHandlers(RuntimeOutputHandler errorHandler,
                                   RuntimeOutputHandler printHandler) {
    if (_mcr_inst != NULL) return true;
    if (!mclmcrInitialize()) return false;
    return mclInitializeComponentInstance(&_mcr_inst, &__MCC_Tavisol_component_data, true, 0, 0,
                                          errorHandler, printHandler);
}

bool TavisolInitialize(void) {
    return TavisolInitializeWithHandlers(mclDefaultErrorHandler, mclDefaultPrintHandler);
}

void TavisolTerminate(void) {
    if (_mcr_inst != NULL) mclTerminateInstance(&_mcr_inst);
}

/* Run by the runtime on the launcher's behalf; returns the component's
 * status. */
static int run_main(int argc, const char** argv) {
    /* Lives for the whole run: the component data points at it. */
    char path_to_component[LauncherPathSize] = "";
    separatePathName(argv[0], path_to_component, sizeof path_to_component);
    __MCC_Tavisol_component_data.launcherPath = path_to_component;

    if (!TavisolInitialize()) return -1;
    const int status = mclMain(_mcr_inst, argc, argv, TAVISOL_MAIN_FUNCTION, 1);
    /* A component that failed has no figures worth waiting for. */
    if (status == 0) mclWaitForFiguresToDie(NULL);
    TavisolTerminate();
    mclTerminateApplication();
    return status;
}

int main(int argc, char** argv) {
    /* The keys of the deployed component come from its settings file; without
     * them no instance can be created, so fail as that would, before the
     * runtime is started at all. */
    if (!TavisolLoadComponentSettings(argc > 0 ? argv[0] : NULL)) return -1;

    if (!mclInitializeApplication(__MCC_Tavisol_component_data.runOptions,
                                  (size_t)__MCC_Tavisol_component_data.runOptionCount))
        return 0;
    return mclRunMain(run_main, argc, (const char**)argv);
}
