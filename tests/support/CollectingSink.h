#pragma once

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <vector>

// A sink that keeps a copy of every datagram the encoder hands over, in order, and does nothing
// else. It needs only the public header, so tests of the shared library and of the DLL use it as
// well. Not locked: the encoder's own lock keeps its calls apart.
class CollectingSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        return 0;
    }
    std::vector<std::vector<std::uint8_t>> datagrams;
};
