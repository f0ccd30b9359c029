#include "rs/RsCodec.h"

#include "platform/Alloc.h"
#include "rs/GfTables.h"

CRsCodec::CRsCodec(int nM) noexcept : CRsCodec(nM, GfProcessKernel()) {}

CRsCodec::CRsCodec(int nM, EGfKernel eKernel) noexcept
    : m_pGenerator(nullptr), m_nM(0), m_eKernel(GfUsableKernel(eKernel)),
      m_pKernel(GfGetKernel(m_eKernel)), m_pfnRowDot{}, m_pParityCoef(nullptr),
      m_pRowTables(nullptr) {
    GfInitTables();
    if (nM < 1 || nM > kMaxParity) {
        // Never built with such an m; an inert codec refuses every call through the m test.
        return;
    }
    m_pGenerator = NewArray<int>(static_cast<std::size_t>(nM) + 1);
    if (m_pGenerator == nullptr) {
        return;
    }
    // g(x) = (x + alpha^1)(x + alpha^2)...(x + alpha^m), multiplied out in value form.
    int w[kMaxParity + 1] = {};
    w[0] = 1;
    for (int i = 1; i <= nM; ++i) {
        const int nRoot = GfExp[i];
        for (int j = i; j >= 1; --j) {
            w[j] = w[j - 1] ^ GfMul(nRoot, w[j]);
        }
        w[0] = GfMul(nRoot, w[0]);
    }
    // No coefficient is zero for any m up to 32, so the logarithm form loses nothing.
    for (int j = 0; j <= nM; ++j) {
        m_pGenerator[j] = GfLog[w[j]];
    }
    m_nM = nM;
    if (m_pKernel != nullptr) {
        for (int k = 1; k <= kMaxRowK; ++k) {
            m_pfnRowDot[k] = GfChooseDot(*m_pKernel, k);
        }
    }
    if (!BuildRowTables()) {
        // One rule for every failed allocation: the codec is inert, and its owner refuses.
        delete[] m_pGenerator;
        m_pGenerator = nullptr;
        m_nM = 0;
    }
}

CRsCodec::~CRsCodec() {
    delete[] m_pRowTables;
    delete[] m_pParityCoef;
    delete[] m_pGenerator;
}

bool CRsCodec::Encode(const std::uint8_t* pData, int nK, std::uint8_t* pParity, int nM) const {
    if (nM < 1 || nM > kMaxParity || nK < 1 || nK + nM > 255 || nM != m_nM) {
        return false;
    }
    const int* g = m_pGenerator;
    std::uint8_t r[kMaxParity] = {};
    for (int i = 0; i < nK; ++i) {
        const int f = pData[i] ^ r[nM - 1];
        if (f == 0) {
            for (int j = nM - 1; j >= 1; --j) {
                r[j] = r[j - 1];
            }
            r[0] = 0;
        } else {
            const int nL = GfLog[f];
            for (int j = nM - 1; j >= 1; --j) {
                r[j] = static_cast<std::uint8_t>(r[j - 1] ^ GfExp[g[j] + nL]);
            }
            r[0] = static_cast<std::uint8_t>(GfExp[g[0] + nL]);
        }
    }
    for (int t = 0; t < nM; ++t) {
        pParity[t] = r[nM - 1 - t];
    }
    return true;
}

bool CRsCodec::BuildRowTables() {
    const int nM = m_nM;
    std::uint8_t* pCoef =
        NewArray<std::uint8_t>(static_cast<std::size_t>(kMaxRowK) * static_cast<std::size_t>(nM));
    std::uint8_t* pTables =
        NewArray<std::uint8_t>(static_cast<std::size_t>(nM) * kMaxRowK * kGfTableSize);
    if (pCoef == nullptr || pTables == nullptr) {
        delete[] pCoef;
        delete[] pTables;
        return false;
    }
    // The parity of the unit vector of degree d: a single 1 followed by d zeros.
    std::uint8_t unit[kMaxRowK] = {};
    unit[0] = 1;
    for (int d = 0; d < kMaxRowK; ++d) {
        Encode(unit, d + 1, pCoef + d * nM, nM);
    }
    for (int t = 0; t < nM; ++t) {
        for (int d = 0; d < kMaxRowK; ++d) {
            GfMakeTable(pCoef[d * nM + t], pTables + (static_cast<std::size_t>(t) * kMaxRowK +
                                                      static_cast<std::size_t>(kMaxRowK - 1 - d)) *
                                                         kGfTableSize);
        }
    }
    m_pParityCoef = pCoef;
    m_pRowTables = pTables;
    return true;
}
