// Session timers as the caller (RFC 4028): the interval and refresher that the 2xx names,
// our refresh at half the interval, the far end's refreshes, 422 retried with its Min-SE,
// and the BYE when the far end should refresh and does not.
#include "sip/SessionTimer.h"

#include "sip/Message.h"

#include <algorithm>
#include <cstdlib>

namespace {

// "1800;refresher=uac" into its interval and refresher ("" when not named); false when
// the value is no interval.
bool ReadSessionExpires(std::string_view Value, uint32_t& Interval, std::string& Refresher)
{
    Value = Trim(Value);
    const size_t ParamsAt = Value.find(';');
    const std::string Number(Trim(Value.substr(0, ParamsAt)));
    if (Number.empty() || Number.size() > 9
        || Number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Interval = static_cast<uint32_t>(std::strtoul(Number.c_str(), nullptr, 10));
    Refresher.clear();
    for (size_t At = ParamsAt; At != std::string_view::npos && At < Value.size();) {
        const size_t End = Value.find(';', At + 1);
        const std::string_view Param
            = Trim(Value.substr(At + 1, End == std::string_view::npos ? End : End - At - 1));
        const size_t Equals = Param.find('=');
        if (Equals != std::string_view::npos
            && SameText(Trim(Param.substr(0, Equals)), "refresher"))
            Refresher = Trim(Param.substr(Equals + 1));
        At = End;
    }
    return Interval > 0;
}

TSIPClock::duration Seconds(double Value)
{
    return std::chrono::duration_cast<TSIPClock::duration>(std::chrono::duration<double>(Value));
}

} // namespace

void TSessionTimer::Reset()
{
    Asked = Interval = RefreshCSeq = 0;
    MinSETried.clear();
    ByUpdate = RefreshPending = false;
    At = TSIPClock::time_point::max();
}

bool TSessionTimer::Arm(std::string_view Head, bool Incoming, TSIPClock::time_point Now)
{
    At = TSIPClock::time_point::max();
    RefreshPending = false;
    uint32_t Value = 0;
    std::string Refresher;
    if (!ReadSessionExpires(HeaderValue(Head, "Session-Expires"), Value, Refresher)) {
        // §7.2: a 2xx without Session-Expires means no session timer.
        Interval = 0;
        return false;
    }
    Interval = Value;
    // In a 2xx to our request "uac" is us; in the far end's refresh "uac" is the far
    // end. Without a refresher, the one who sent the request refreshes (§7.2, §9).
    const bool ByRequester = Refresher.empty() || SameText(Refresher, "uac");
    WeRefresh = Incoming ? !ByRequester : ByRequester;
    for (const std::string& Allowed : HeaderValues(Head, "Allow"))
        for (const std::string& Method : SplitList(Allowed))
            if (SameText(Trim(Method), "UPDATE"))
                ByUpdate = true;
    // §10: the refresher at half the interval; the other side sends BYE shortly before
    // the interval ends, min(32 s, a third) before.
    At = Now + (WeRefresh ? Seconds(Value / 2.0) : Seconds(Value - std::min(32.0, Value / 3.0)));
    return true;
}

TSessionAction TSessionTimer::Fired(bool Live) const
{
    if (!Live || Interval == 0)
        return TSessionAction::None;
    if (WeRefresh && !RefreshPending)
        return TSessionAction::Refresh;
    return TSessionAction::Bye;
}

std::string TSessionTimer::RefreshLine() const
{
    return Concat({ "Session-Expires: ", std::to_string(Interval), ";refresher=uac\r\n" });
}

void TSessionTimer::RefreshSent(uint32_t ReInvite, TSIPClock::time_point Now)
{
    if (ReInvite != 0)
        RefreshCSeq = ReInvite;
    RefreshPending = true;
    const double Left = Interval / 2.0 - std::min(32.0, Interval / 3.0);
    At = Now + Seconds(std::max(Left, 1.0));
}

void TSessionTimer::RefreshAnswered(std::string_view Head, int Code, bool Invite, bool Connected,
                                    TSIPClock::time_point Now)
{
    if (Invite)
        RefreshCSeq = 0;
    if (Code < 300 && Connected && !Arm(Head, false, Now))
        Interval = 0; // §7.2: the far end turned the timer off
    // Any other answer leaves the session to end with BYE if no refresh succeeds.
}

bool TSessionTimer::TooSmall(std::string_view Head)
{
    // §7.3: 422 names the smallest interval the far end takes: the INVITE goes again
    // asking for it, once for each value.
    const std::string Text(Trim(HeaderValue(Head, "Min-SE")));
    const std::string Number = Text.substr(0, Text.find(';'));
    if (Number.empty() || Number.size() > 9
        || Number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const uint32_t Value = static_cast<uint32_t>(std::strtoul(Number.c_str(), nullptr, 10));
    if (Value == 0 || Value <= Asked
        || std::find(MinSETried.begin(), MinSETried.end(), Value) != MinSETried.end())
        return false;
    MinSETried.push_back(Value);
    Asked = Value;
    return true;
}

std::string TSessionTimer::InviteLines() const
{
    // §7.1: after a 422, the interval asked for, at least its Min-SE.
    if (Asked == 0)
        return {};
    return Concat({ "Session-Expires: ", std::to_string(Asked),
                    "\r\nMin-SE: ", std::to_string(Asked), "\r\n" });
}

std::string TSessionTimer::AnswerLines(std::string_view Head)
{
    uint32_t Value = 0;
    std::string Refresher;
    if (!ReadSessionExpires(HeaderValue(Head, "Session-Expires"), Value, Refresher))
        return {};
    // §9: the answer names the refresher; a request that named none leaves it to its
    // sender.
    return Concat({ "Require: timer\r\nSession-Expires: ", std::to_string(Value),
                    ";refresher=", Refresher.empty() ? "uac" : Refresher, "\r\n" });
}
