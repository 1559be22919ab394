// Keys pressed at the far end, as RFC 4733 named telephone events on the call's RTP port.
#pragma once

#include "media/Evidence.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// One key: '0' to '9', '*' or '#', and when it was read.
struct TDtmfDigit
{
    char Digit = 0;
    std::chrono::system_clock::time_point Time {};
};

// Reads the telephone events of one call's RTP packets of the answer's telephone-event
// payload type. Each key press counts once (RFC 4733 §2.5.1.4: its end packet is sent
// three times, all with the event's timestamp); an event whose end packets were all lost
// counts when the next one begins. Events 0 to 11 are the keys 0-9, * and #; the others
// (A-D, flash, tones) are stepped over.
class TTelephoneEventReader
{
public:
    int PayloadType = -1; // -1: the answer has none, and nothing is read

    // Reads one packet received at Time. Returns how many keys it added to Digits.
    size_t Read(const TRtpHeader& Header, std::chrono::system_clock::time_point Time);

    std::vector<TDtmfDigit> Digits; // every key counted, in order

private:
    struct TEvent
    {
        uint32_t SSRC = 0;
        uint32_t Timestamp = 0;
        uint8_t Code = 0;
        std::chrono::system_clock::time_point Time {};
    };
    bool Counted(uint32_t SSRC, uint32_t Timestamp) const;
    void Count(const TEvent& Event);

    std::array<TEvent, 8> Recent {}; // the last events counted
    size_t RecentCount = 0;
    bool Pending = false; // an event begun whose end has not been read
    TEvent Begun;
};

// The key of event Code, or 0 for an event that is not one of the twelve keys.
char DtmfDigitOf(uint8_t Code);
