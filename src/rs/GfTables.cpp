#include "rs/GfTables.h"

#include <atomic>

int GfExp[512];
int GfLog[256];

namespace {
std::atomic<bool> g_bTablesBuilt{false};
}

void GfBuildTables(int nWidth, int nPolynomial) {
    if (nWidth < 1 || nWidth > 8) {
        return;
    }
    const int nTop = 1 << nWidth;
    const int nOrder = nTop - 1;
    GfLog[0] = 0;
    int a = 1;
    for (int i = 0; i < nOrder; ++i) {
        GfExp[i] = a;
        GfLog[a] = i;
        GfExp[i + nOrder] = a;
        a <<= 1;
        if (a & nTop) {
            a ^= nPolynomial;
        }
        a &= nOrder;
    }
}

void GfInitTables() {
    // A function-local static is initialised exactly once, and every other caller waits until
    // that initialisation has finished, so no reader ever sees half-built tables.
    static const bool s_bBuilt = [] {
        GfBuildTables(8, 285);
        g_bTablesBuilt.store(true, std::memory_order_release);
        return true;
    }();
    (void)s_bBuilt;
}

bool GfTablesBuilt() {
    return g_bTablesBuilt.load(std::memory_order_acquire);
}
