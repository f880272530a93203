#pragma once
// SIGINT and SIGTERM ask a run to stop: the run ends cleanly, every earlier
// file kept or every new one complete.

#include "engine/loop/simulation.h"

namespace tubeflow {

// The signal that asked the run to stop, 0 while none has. Set by the
// handler only; the run looks at it before it touches the first file, the
// molecule loop between molecules and every few thousand flights within one.
// A lock-free atomic, so that the handler may write it and worker threads
// read it.
extern StopRequest stopSignal;

// Installed before any file is touched, so that a stop request at any moment
// ends the run cleanly. A file-size limit is a write error like a full disk
// (reported, every earlier file kept), not the end of the process.
void installSignalHandlers();

// For a run that writes nothing (--check): SIGINT and SIGTERM end the
// process at once, as they end any program, whatever it is reading.
void leaveStopsToTheSystem();

// A stop request before the first molecule: the run ends with every earlier
// file as it was (the result set still open is discarded with its
// temporaries). Returns the exit status, 0 when none came.
int stoppedBeforeTheLoop();

}  // namespace tubeflow
