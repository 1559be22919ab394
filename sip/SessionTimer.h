// The session timer of a call (RFC 4028) as the caller keeps it: the interval asked for
// after a 422, the interval and refresher that a 2xx or the far end's refresh names, when
// the timer fires next (our refresh at half the interval, or the BYE when the far end
// should refresh and does not), and the re-INVITE of a refresh still unanswered.
#pragma once

#include "sip/Transaction.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the session timer asks for when it fires.
enum class TSessionAction : uint8_t {
    None, // no timer in force, or no call to refresh
    Refresh, // we are the refresher: send the refresh now
    Bye, // no refresh came (or ours went unanswered) before the session's end
};

class TSessionTimer
{
public:
    // The interval our INVITE asks for (after a 422, with its Min-SE; 0: none asked) and
    // the Min-SE values already followed.
    uint32_t Asked = 0;
    std::vector<uint32_t> MinSETried;
    // The interval in force (0: none), who refreshes, whether the far end takes UPDATE.
    uint32_t Interval = 0;
    bool WeRefresh = false;
    bool ByUpdate = false;
    // Our refresh was sent and is not answered yet.
    bool RefreshPending = false;
    // When the timer fires next (max: not armed).
    TSIPClock::time_point At = TSIPClock::time_point::max();
    // The CSeq number of a re-INVITE refresh still unanswered, 0 when none.
    uint32_t RefreshCSeq = 0;

    // A new INVITE: nothing asked, nothing in force.
    void Reset();
    void Stop() { At = TSIPClock::time_point::max(); }
    // Reads the Session-Expires of Head (a 2xx to our INVITE or refresh, or the far end's
    // refresh when Incoming) and arms the timer; false when it has none.
    bool Arm(std::string_view Head, bool Incoming, TSIPClock::time_point Now);
    // What to do when At has come; Live: the call is connected in an established dialog.
    TSessionAction Fired(bool Live) const;
    // "Session-Expires: ...;refresher=uac" for our refresh.
    std::string RefreshLine() const;
    // Our refresh went out (ReInvite: its CSeq number, else 0): unanswered until shortly
    // before the interval's end, the session ends with BYE.
    void RefreshSent(uint32_t ReInvite, TSIPClock::time_point Now);
    // The final answer to our refresh in Head; Connected: the call still is.
    void RefreshAnswered(std::string_view Head, int Code, bool Invite, bool Connected,
                         TSIPClock::time_point Now);
    // Our re-INVITE refresh of this CSeq number is still unanswered.
    bool IsRefresh(uint32_t Number) const { return RefreshCSeq != 0 && Number == RefreshCSeq; }
    // A 422 in Head: asks for its Min-SE; false when that is not possible.
    bool TooSmall(std::string_view Head);
    // "Session-Expires: ...\r\nMin-SE: ...\r\n" for the call's INVITE after a 422, else empty.
    std::string InviteLines() const;
    // "Require: timer\r\nSession-Expires: ..." for our 200 to the far end's refresh in Head.
    static std::string AnswerLines(std::string_view Head);
};
