/*
 * Starts a set of receive counts at zero and sums sets field by field; a new counter needs a line
 * in both functions.
 */
#include "fec/RecvCounters.h"

CRecvCounters::CRecvCounters() noexcept
    : m_qwAccepted(0), m_qwLate(0), m_qwDuplicated(0), m_qwRefused(0), m_qwRebuilt(0),
      m_qwGivenUp(0), m_qwOverflows(0), m_qwGapsTimedOut(0), m_qwNearFailure(0) {}

// Adding the same counts twice doubles them, so add each set once.
void CRecvCounters::Add(const CRecvCounters& other) {
    m_qwAccepted += other.m_qwAccepted;
    m_qwLate += other.m_qwLate;
    m_qwDuplicated += other.m_qwDuplicated;
    m_qwRefused += other.m_qwRefused;
    m_qwRebuilt += other.m_qwRebuilt;
    m_qwGivenUp += other.m_qwGivenUp;
    m_qwOverflows += other.m_qwOverflows;
    m_qwGapsTimedOut += other.m_qwGapsTimedOut;
    m_qwNearFailure += other.m_qwNearFailure;
}
