#ifndef TAVISOL_MAIN_H
#define TAVISOL_MAIN_H
/*
 * The launcher's own functions around the front-end component: creating and
 * ending its instance, and the two handlers through which the runtime writes
 * the component's output.
 */

#include "runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the component instance once, with error-output handler
 * errorHandler and print handler printHandler; true when it exists. */
bool TavisolInitializeWithHandlers(RuntimeOutputHandler errorHandler,
                                   RuntimeOutputHandler printHandler);

/* TavisolInitializeWithHandlers with the two default handlers. */
bool TavisolInitialize(void);

/* Ends the component instance if there is one. */
void TavisolTerminate(void);

/* Writes text to standard output unchanged; returns the runtime's count. */
int mclDefaultPrintHandler(const char* text);

/* Writes text to standard error, followed by a line feed when it is not
 * empty and does not end with one; returns the sum of the runtime's counts. */
int mclDefaultErrorHandler(const char* text);

#ifdef __cplusplus
}
#endif

#endif
