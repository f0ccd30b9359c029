#pragma once

#include <wyvelle/wyvelle.h>

#include <cstdint>

// The decoder's report (FecDecoderGetReport): what its statistics gained over an interval, from
// the report before to this one. It keeps the statistics and the clock of the last report and
// nothing else, so every figure is counted once, where the statistics count it.
class CLinkReporter {
public:
    CLinkReporter() noexcept;

    // Fills *pReport, whole, with what `now` gained since the last call (since the decoder began,
    // for the first, with an interval of 0 ms) and starts the next interval at dwNow.
    void Next(const FecDecoderStats& now, std::uint32_t dwNow, FecLinkReport* pReport);

private:
    FecDecoderStats m_Base;
    std::uint32_t m_dwBaseTime;
    bool m_bTimed;
};
