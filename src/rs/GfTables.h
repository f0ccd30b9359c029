#pragma once

// GF(2^8) with primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 (285) and primitive element 2.
//
// GfExp[i] = alpha^i for i = 0..254, repeated at 255..509 so that products and divisions never
// reduce modulo 255; 510 and 511 stay zero. GfLog[alpha^i] = i and GfLog[0] = 0, which is also
// the logarithm of 1: never take the logarithm of a value that may be zero without testing it.
// Shared by the whole process, read-only once built.
extern int GfExp[512];
extern int GfLog[256];

// Fills both tables for a field of nWidth bits (at most 8) and the given primitive polynomial.
void GfBuildTables(int nWidth, int nPolynomial);

// Builds the tables for width 8 and polynomial 285 exactly once per process; safe when several
// threads construct their first codec at the same moment. Returns after the build is complete.
void GfInitTables();

// True once GfInitTables has completed its build.
bool GfTablesBuilt();

inline int GfMul(int a, int b) {
    return (a == 0 || b == 0) ? 0 : GfExp[GfLog[a] + GfLog[b]];
}

// 1 / a for a != 0.
inline int GfInv(int a) {
    return GfExp[255 - GfLog[a]];
}
