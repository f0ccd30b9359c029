#pragma once

#include <cstdarg>

class CLogLimiter;

// A decoder's diagnostic message through its limiter: at most the limiter's count a second, and
// a line with the count of those held back before the first message of a later second. A null
// limiter writes every message.
void WriteDecoderLogV(CLogLimiter* pLimiter, int nLevel, const char* pFormat, std::va_list args);
