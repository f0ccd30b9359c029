/*
 * Turns the decoder's running totals into gains per interval: each call subtracts the totals saved
 * by the call before, then saves the current ones as the next base. The first call subtracts a
 * zeroed base, so it reports all that was counted so far.
 */
#include "receiver/LinkReporter.h"

CLinkReporter::CLinkReporter() noexcept : m_Base{}, m_dwBaseTime(0), m_bTimed(false) {}

void CLinkReporter::Next(const FecDecoderStats& now, std::uint32_t dwNow, FecLinkReport* pReport) {
    const FecDecoderStats& was = m_Base;
    FecLinkReport& report = *pReport;
    report = FecLinkReport{};
    report.dwSize = sizeof report;
    // The clock wraps: the difference of two readings is the time between them all the same.
    report.dwIntervalMs = m_bTimed ? dwNow - m_dwBaseTime : 0;
    report.qwDatagrams = now.qwStreamDatagrams - was.qwStreamDatagrams;
    report.qwLost = now.qwStreamLost - was.qwStreamLost;
    report.qwBursts1 = now.qwBursts1 - was.qwBursts1;
    report.qwBursts2 = now.qwBursts2 - was.qwBursts2;
    report.qwBursts3To4 = now.qwBursts3To4 - was.qwBursts3To4;
    report.qwBursts5To8 = now.qwBursts5To8 - was.qwBursts5To8;
    report.qwBursts9To16 = now.qwBursts9To16 - was.qwBursts9To16;
    report.qwBursts17To32 = now.qwBursts17To32 - was.qwBursts17To32;
    report.qwBursts33To64 = now.qwBursts33To64 - was.qwBursts33To64;
    report.qwBursts65Up = now.qwBursts65Up - was.qwBursts65Up;
    report.qwBlocksNearFailure = now.qwBlocksNearFailure - was.qwBlocksNearFailure;
    report.qwPacketsRebuilt = now.qwPacketsRebuilt - was.qwPacketsRebuilt;
    report.qwPacketsGivenUp = now.qwPacketsGivenUp - was.qwPacketsGivenUp;
    report.qwFramesDelivered = now.qwFramesDelivered - was.qwFramesDelivered;
    report.qwFramesDropped = now.qwFramesDropped - was.qwFramesDropped;
    // `was` refers to m_Base itself, so this copy has to stay behind the subtractions; moved above
    // them, it would turn the gains into zeros.
    m_Base = now;
    m_dwBaseTime = dwNow;
    // Zero is a possible clock reading, so this flag, not m_dwBaseTime, tells the first call from
    // later ones.
    m_bTimed = true;
}
