// What a receiver's statistics say of the link, from the stream header's sequence numbers: the
// datagrams that came, those that never did and their runs by length. decode, recv and sim write
// them in one layout, and `sim --fit` reads them back from any of their JSON files.
#pragma once

#include "channel.h"

#include <wyvelle/wyvelle.h>

#include <nlohmann/json.hpp>

#include <string>

namespace wyv {

// "stream_datagrams", "stream_lost", "stream_loss" (their share of the stream) and "bursts",
// the runs of losses in the classes of FecDecoderStats (1, 2, 3-4, ... 65 and longer).
void AddLinkCounts(nlohmann::json& j, const FecDecoderStats& s);

// The counts as a report of one interval, from a JSON file's top level or its "decoder" object
// (sim's report); UserError (exit code 2) naming `path` when neither holds them or when they
// count no datagram.
FecLinkReport LinkReportFromJson(const nlohmann::json& j, const std::string& path);

// The Gilbert channel the library fits to the statistics in the JSON file at `path`
// (FecFitLinkModel): its model, p and r, and where it came from in fitted_from.
ChannelConfig FittedChannel(const std::string& path);

} // namespace wyv
