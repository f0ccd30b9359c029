#include "signals.h"

#include <csignal>

namespace wyv {
namespace {

volatile std::sig_atomic_t g_caught = 0;
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

void OnSignal(int signal) {
    g_caught = signal;
}

void Install(int signal, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read or wait returns, so that the loop sees the request. The
    // handler resets itself, so that a second signal is not ignored.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaction(signal, &action, previous);
}

} // namespace

StopSignals::StopSignals() {
    g_caught = 0;
    Install(SIGINT, &g_previous_int);
    Install(SIGTERM, &g_previous_term);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
}

int StopSignals::Caught() {
    return g_caught;
}

const char* StopSignals::Name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

} // namespace wyv
