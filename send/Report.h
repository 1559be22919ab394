// What tonecast-send tells: progress on standard error (lines, or one live line on a
// terminal) and one JSON object per destination on standard output.
#pragma once

#include "delivery/Delivery.h"

#include <chrono>
#include <string>
#include <string_view>

// Text as a JSON string, quotes included.
std::string JsonString(std::string_view Text);
// A time as ISO 8601 in UTC with milliseconds: 2024-05-01T12:00:00.000Z.
std::string UtcText(std::chrono::system_clock::time_point Time);
// The JSON object of one destination's outcome, with its line end.
std::string JsonLine(const std::string& Destination, const TDeliveryResult& Result);

// Progress on standard error: a line per step, or one live line on a terminal.
class TProgressWriter
{
public:
    explicit TProgressWriter(bool NewQuiet);

    void Step(const std::string& Destination, const TProgress& Progress);
    void Outcome(const std::string& Destination, const TDeliveryResult& Result);
    // Clears a live line left on the terminal.
    void Finish();

private:
    void Write(const std::string& Text, bool Lasting);

    bool Quiet;
    bool Terminal;
    bool LiveShown = false;
};
