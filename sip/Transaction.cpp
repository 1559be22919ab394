/*
 * Keeps the deadlines of requests we send and the answers to requests we receive. A client
 * transaction starts with its repetition due at T1 and its time-out at 64*T1; later calls move
 * these deadlines, using the Now passed in, and leave the sending to the caller. Answered stores a
 * response under its branch and CSeq, and Find returns it until it expires.
 */
#include "sip/Transaction.h"

TClientTransaction::TClientTransaction(std::string_view NewMethod, uint32_t NewCSeq,
                                       std::string_view NewBranch, std::string_view NewUri,
                                       std::string NewRequest, const TSocketAddress& NewDestination,
                                       TSIPClock::time_point Now)
    : Method(NewMethod)
    , CSeq(NewCSeq)
    , Branch(NewBranch)
    , Uri(NewUri)
    , Request(std::move(NewRequest))
    , Destination(NewDestination)
    , Interval(TimerT1)
    , RetransmitAt(Now + TimerT1)
    , TimeoutAt(Now + 64 * TimerT1)
{ }

void TClientTransaction::ReceivedProvisional(TSIPClock::time_point)
{
    if (Provisional)
        return;
    Provisional = true;
    // RFC 3261 §17.1.1.2: in Proceeding an INVITE is not repeated, and Timer B only
    // applies to Calling. §17.1.2.2: Timer E goes on, reset to T2 when it next fires.
    if (Invite())
        RetransmitAt = TimeoutAt = TSIPClock::time_point::max();
}

void TClientTransaction::SentReliably()
{
    Reliable = true;
    RetransmitAt = TSIPClock::time_point::max();
}

void TClientTransaction::Retransmitted(TSIPClock::time_point Now)
{
    if (Reliable) {
        RetransmitAt = TSIPClock::time_point::max();
        return;
    }
    // An INVITE has no cap: called on time, it repeats at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s,
    // just before the 32 s time-out. Other requests wait 0.5, 1, 2, 4, 4 s and so on.
    if (Invite())
        Interval *= 2;
    else
        Interval = Provisional ? TSIPClock::duration(TimerT2)
                               : std::min<TSIPClock::duration>(Interval * 2, TimerT2);
    RetransmitAt = Now + Interval;
}

// ---------------------------------------------------------------------------------------
// TSession, TSessionList

const std::string* TServerTransactions::Find(std::string_view Branch, std::string_view CSeq,
                                             TSIPClock::time_point Now)
{
    // The pointer returned below leads into Items, so it holds only until the next Find, Answered
    // or Clear.
    std::erase_if(Items, [Now](const TItem& Each) { return Each.Until <= Now; });
    for (const TItem& Each : Items)
        if (!Branch.empty() && Each.Branch == Branch && Each.CSeq == CSeq)
            return &Each.Response;
    return nullptr;
}

void TServerTransactions::Answered(std::string_view Branch, std::string_view CSeq,
                                   std::string Response, TSIPClock::time_point Now)
{
    if (Branch.empty())
        return;
    // §17.2.2: Timer J keeps a non-INVITE server transaction 64*T1 after its answer.
    std::erase_if(Items,
                  [&](const TItem& Each) { return Each.Branch == Branch && Each.CSeq == CSeq; });
    // The entry with the same key is gone by now, so a newer answer replaces it and starts a new
    // 32 s.
    Items.push_back(
        { std::string(Branch), std::string(CSeq), std::move(Response), Now + 64 * TimerT1 });
}
