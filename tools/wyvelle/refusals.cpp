/*
 * Sums, words and exports the decoder's refusal counts by walking kRefusals, whose member pointers
 * pick each counter out of the statistics. A new row therefore reaches the total, the text and the
 * JSON together.
 */
#include "refusals.h"

#include "format.h"

namespace wyv {

std::uint64_t Refused(const FecDecoderStats& s) {
    std::uint64_t n = 0;
    for (const Refusal& r : kRefusals) {
        n += s.*r.count;
    }
    return n;
}

std::string RefusedText(const FecDecoderStats& s) {
    std::string parts;
    for (const Refusal& r : kRefusals) {
        // Rows at zero are left out of the text, while AddRefusals writes them as 0 so that the
        // JSON keeps the same fields.
        if (s.*r.count) {
            parts += (parts.empty() ? "" : ", ") + std::to_string(s.*r.count) + " " + r.text;
        }
    }
    const std::string total = std::to_string(Refused(s)) + " refused";
    return parts.empty() ? total : total + " (" + parts + ")";
}

void AddRefusals(nlohmann::json& j, const FecDecoderStats& s) {
    for (const Refusal& r : kRefusals) {
        j[r.key] = s.*r.count;
    }
    j["datagrams_refused"] = Refused(s);
}

std::string RefusedLinkText(Warning w, const AuthenticityWatch& watch, const FecDecoderStats& s,
                            AuthenticityWatch::Clock::time_point now) {
    if (w == Warning::none) {
        return {};
    }
    if (w == Warning::ended) {
        return "datagrams pass the checks again";
    }
    const double seconds = std::chrono::duration<double>(watch.RefusedFor(now)).count();
    // The time and the count in a row describe the current run of refusals; the text in
    // parentheses covers the decoder's whole life.
    return Printf("for %.1f s every datagram was refused, %llu in a row (of all: %s): do both ends "
                  "use the same --trailer, --key-file and --no-stream-header?",
                  seconds, static_cast<unsigned long long>(watch.RefusedInARow()),
                  RefusedText(s).c_str());
}

} // namespace wyv
