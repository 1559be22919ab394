#include "media/Dtmf.h"

#include <algorithm>

char DtmfDigitOf(uint8_t Code)
{
    if (Code <= 9)
        return static_cast<char>('0' + Code);
    if (Code == 10)
        return '*';
    if (Code == 11)
        return '#';
    return 0;
}

bool TTelephoneEventReader::Counted(uint32_t SSRC, uint32_t Timestamp) const
{
    const size_t Kept = std::min(RecentCount, Recent.size());
    return std::any_of(
        Recent.begin(), Recent.begin() + static_cast<std::ptrdiff_t>(Kept),
        [&](const TEvent& Event) { return Event.SSRC == SSRC && Event.Timestamp == Timestamp; });
}

void TTelephoneEventReader::Count(const TEvent& Event)
{
    Recent[RecentCount++ % Recent.size()] = Event;
    if (const char Digit = DtmfDigitOf(Event.Code))
        Digits.push_back({ Digit, Event.Time });
}

size_t TTelephoneEventReader::Read(const TRtpHeader& Header,
                                   std::chrono::system_clock::time_point Time)
{
    // RFC 4733 §2.3: event (8 bits), E R volume (8 bits), duration (16 bits).
    if (PayloadType < 0 || Header.PayloadType != PayloadType || Header.Payload.size() < 4)
        return 0;
    const size_t Before = Digits.size();
    const TEvent Event { Header.SSRC, Header.Timestamp, static_cast<uint8_t>(Header.Payload[0]),
                         Time };
    const bool End = (static_cast<unsigned char>(Header.Payload[1]) & 0x80) != 0;
    if (Counted(Event.SSRC, Event.Timestamp))
        return 0; // a repeated end packet, or a late packet of an event already counted
    if (Pending && (Begun.SSRC != Event.SSRC || Begun.Timestamp != Event.Timestamp)) {
        // Another event begins: the one begun before lost all its end packets, unless
        // this is the same key held on past a packet's longest duration (§2.5.1.3), which
        // is remembered without counting.
        if (Begun.SSRC == Event.SSRC && Begun.Code == Event.Code)
            Recent[RecentCount++ % Recent.size()] = Begun;
        else
            Count(Begun);
    }
    Pending = !End;
    if (End)
        Count(Event);
    else
        Begun = Event;
    return Digits.size() - Before;
}
