// SIGINT and SIGTERM as a request to stop: send and recv finish what they are doing, print their
// statistics and exit with 128 + the signal's number. A second signal ends the process at once.
#pragma once

namespace wyv {

class StopSignals {
public:
    // Installs the handlers; the destructor puts the previous ones back.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked to stop, or 0.
    static int Caught();
    // "SIGINT", "SIGTERM".
    static const char* Name(int signal);
};

} // namespace wyv
