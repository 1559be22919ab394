// Client transactions (RFC 3261 §17.1): a request as it was sent, where it went, its
// retransmission and time-out timers, and the Completed state that keeps the ACK of a
// final answer and absorbs its repetitions. Server transactions (§17.2): our answer to a
// request of the far end, repeated when the request is repeated.
#pragma once

#include "net/UDP.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The clock of the protocol timers; tests replace TCustomSIPClient::ClockSource.
using TSIPClock = std::chrono::steady_clock;

// RFC 3261 §17.1.1.1: round-trip estimate T1 and the longest non-INVITE interval T2.
inline constexpr std::chrono::milliseconds TimerT1 { 500 };
inline constexpr std::chrono::milliseconds TimerT2 { 4000 };

// One client transaction (RFC 3261 §17.1): the request as it was sent, where it went, and
// its timers. INVITE: Timer A from T1, doubling, stopped by a provisional response; Timer
// B at 64*T1 in the Calling state. Others: Timer E from T1, doubling up to T2, at T2
// after a provisional response; Timer F at 64*T1. Over TCP or TLS nothing is repeated
// (Timers A and E are not set); B and F still end it.
class TClientTransaction
{
public:
    TClientTransaction(std::string_view NewMethod, uint32_t NewCSeq, std::string_view NewBranch,
                       std::string_view NewUri, std::string NewRequest,
                       const TSocketAddress& NewDestination, TSIPClock::time_point Now);

    std::string Method;
    uint32_t CSeq;
    std::string Branch;
    std::string Uri;
    std::string Request;
    // Its To header field: a CANCEL (RFC 3261 §9.1) and a repetition with credentials carry
    // the same, whatever request the client has made since.
    std::string To;
    TSocketAddress Destination;
    // A provisional response has arrived (Proceeding).
    bool Provisional = false;
    // The request carried credentials; AuthRounds counts the challenges answered so far
    // for the request it repeats.
    bool Authorized = false;
    // Header lines of its own that a repetition with credentials carries again (the
    // removal of a binding, RFC 3261 §10.2.2).
    std::string Extra;
    int AuthRounds = 0;
    // A REGISTER that refreshes a binding already made (RFC 3261 §10.2.4): its answers
    // change neither the client's state nor the call's.
    bool Refresh = false;
    // The Via its request went with, when not the client's own (a request sent over TCP
    // because of its size, RFC 3261 §18.1.1): its CANCEL and its ACK carry it again.
    std::string ViaPrefix;
    // Sent over a reliable transport: never repeated.
    bool Reliable = false;
    TSIPClock::duration Interval;
    TSIPClock::time_point RetransmitAt;
    TSIPClock::time_point TimeoutAt;

    bool Invite() const { return Method == "INVITE"; }
    TSIPClock::time_point Next() const { return std::min(RetransmitAt, TimeoutAt); }
    // A provisional response: the INVITE stops repeating and has no more Timer B; other
    // requests repeat every T2.
    void ReceivedProvisional(TSIPClock::time_point Now);
    // Called when RetransmitAt has come: arms the next repetition.
    void Retransmitted(TSIPClock::time_point Now);
    // The request went over TCP or TLS (RFC 3261 §17.1.1.2, §17.1.2.2): Timers A and E
    // are not set; B and F stay.
    void SentReliably();
};

// A final answer to an INVITE that our transaction has acknowledged (RFC 3261 §17.1.1.2,
// Completed): a repetition of that answer gets the same ACK again, for as long as Timer D
// would have kept the transaction (32 s over UDP). Kept apart from the pending list, so
// that it arms no timer of the client; old entries are dropped as new ones come.
struct TCompletedInvite
{
    uint32_t CSeq = 0;
    std::string Branch;
    std::string Ack;
    TSocketAddress Destination {};
    TSIPClock::time_point Until {};
};

// Our answers to the far end's requests (RFC 3261 §17.2): a request that comes again with
// the same branch, CSeq and method gets the same bytes again instead of being handled twice.
class TServerTransactions
{
public:
    // The answer last sent to a request with this top Via branch and CSeq, or null.
    const std::string* Find(std::string_view Branch, std::string_view CSeq,
                            TSIPClock::time_point Now);
    void Answered(std::string_view Branch, std::string_view CSeq, std::string Response,
                  TSIPClock::time_point Now);
    void Clear() { Items.clear(); }

private:
    struct TItem
    {
        std::string Branch;
        std::string CSeq;
        std::string Response;
        TSIPClock::time_point Until;
    };
    std::vector<TItem> Items;
};
