#include "rs/RsCodec.h"

// Placeholder until the erasure-and-error decoder lands: refuses every column.
int CRsCodec::Decode(std::uint8_t*, int, int, const int*, int, int*) const { return -1; }
