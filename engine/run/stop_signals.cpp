#include "engine/run/stop_signals.h"

#include <csignal>
#include <iostream>

namespace tubeflow {

StopRequest stopSignal{0};

namespace {

extern "C" void requestStop(int signalNumber) { stopSignal.store(signalNumber); }

}  // namespace

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a file being read or written is not cut short
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    // A stop request that the starting process held back reaches the handler.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

void leaveStopsToTheSystem() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

int stoppedBeforeTheLoop() {
    const int signalNumber = stopSignal;
    if (signalNumber == 0) return 0;
    std::cerr << "tubeflow: stopped by signal " << signalNumber
              << " before the first molecule; every file is left as it was" << std::endl;
    return 128 + signalNumber;
}

}  // namespace tubeflow
