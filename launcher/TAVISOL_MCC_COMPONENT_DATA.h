#ifndef TAVISOL_MCC_COMPONENT_DATA_H
#define TAVISOL_MCC_COMPONENT_DATA_H
/*
 * The component data record of the front-end component, handed to the
 * runtime by address, and the reading of its deployment settings.
 */

#include "runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The settings file beside the Tavisol executable. */
#define TAVISOL_SETTINGS_FILE_NAME "Tavisol.settings"

/* The record; its key texts and component identity are empty until
 * TavisolLoadComponentSettings has filled them, and its launcher path is
 * null until the launcher sets it at run time. */
extern RuntimeComponentData __MCC_Tavisol_component_data;

/* Reads the public key, the session key and the component identity from
 * TAVISOL_SETTINGS_FILE_NAME in the directory of the running executable
 * (found from /proc/self/exe, else from programName, the program's argv[0])
 * into the record. When the file cannot be found or read, or a value is
 * missing or not of its form, writes one line naming the file on standard
 * error, leaves the record unchanged and returns false. */
bool TavisolLoadComponentSettings(const char* programName);

#ifdef __cplusplus
}
#endif

#endif
