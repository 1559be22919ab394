// What tonecast-send tells: progress on standard error (lines, or one live line on a
// terminal) and one JSON object per destination on standard output.
#pragma once

#include "delivery/Delivery.h"
#include "delivery/Settings.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

// Text as a JSON string, quotes included.
std::string JsonString(std::string_view Text);
// A time as ISO 8601 in UTC with milliseconds: 2024-05-01T12:00:00.000Z.
std::string UtcText(std::chrono::system_clock::time_point Time);
// The JSON object of one destination's outcome, with its line end.
std::string JsonLine(const std::string& Destination, const TDeliveryResult& Result);

// Progress on standard error. Without a terminal: a line per step, each starting with
// the time (ISO 8601, UTC) and the destination. On a terminal: one live line, or with
// several destinations at once one line per destination, each rewritten in place.
class TProgressWriter
{
public:
    TProgressWriter(bool NewQuiet, bool NewSeveralAtOnce);

    // Index: the destination's place in the list; Label: how it is named.
    void Step(size_t Index, const std::string& Label, const TProgress& Progress);
    void Outcome(size_t Index, const std::string& Label, const TDeliveryResult& Result);
    // Clears a live line left on the terminal.
    void Finish();

private:
    void Write(size_t Index, const std::string& Label, const std::string& Text, bool Lasting);

    bool Quiet;
    bool Terminal;
    bool SeveralAtOnce;
    bool LiveShown = false;
    std::map<size_t, size_t> Rows; // destination index -> its line, counted from the first
    size_t RowCount = 0;
};
