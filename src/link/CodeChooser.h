#pragma once

#include "link/LinkModel.h"

#include <wyvelle/wyvelle.h>

// Which code a link wants: FecChooseCode's rule (the public header states it), over a model.
class CCodeChooser {
public:
    // Overheads this close count as equal: padding moves a code's real overhead by about that.
    static constexpr double kOverheadTie = 0.005;

    // Limits with their defaults applied and checked; false when one is out of range.
    static bool Settle(const FecCodeLimits& given, const FecLinkReport& report,
                       FecCodeLimits* pLimits);
    // The choice on a link of the model, within settled limits.
    static void Choose(const CLinkModel& model, const FecCodeLimits& limits,
                       FecCodeChoice* pChoice);
};
