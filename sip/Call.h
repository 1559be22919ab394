// The outgoing call as an object of its own: the INVITE last sent, the dialog that its 2xx
// made and the dialogs of the other 2xx answers (forks, or an answer after we gave up)
// which it acknowledges and ends, the ring time, the CANCEL rules, reliable provisional
// answers acknowledged with PRACK (RFC 3262) and the session timer (RFC 4028).
#pragma once

#include "sip/Dialog.h"
#include "sip/SessionTimer.h"
#include "sip/Transaction.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a call asks of its client.
class TCallLink
{
public:
    virtual ~TCallLink() = default;
    // The protocol timers' clock.
    virtual TSIPClock::time_point CallClock() const = 0;
    // Our tag, as the call's From carries it.
    virtual std::string CallLocalTag() const = 0;
    // Where a dialog's requests go, from the answer being handled; Keep: a host name is
    // looked up for the dialog kept.
    virtual TSocketAddress CallHop(const TDialog& Of, bool Keep) = 0;
    // Sends a request of a dialog (to Uri, at Hop) in a new client transaction; returns
    // its CSeq number.
    virtual uint32_t SendInDialog(std::string_view Method, std::string_view Uri,
                                  const TSocketAddress& Hop, std::string_view To,
                                  std::string_view Extra)
        = 0;
    // Composes the ACK of a 2xx to the INVITE numbered Number within Of (a request of the
    // dialog with a branch of its own) into Of.Ack, and sends it.
    virtual void SendDialogAck(TDialog& Of, uint32_t Number) = 0;
    // Sends Text again, as it is.
    virtual void SendAgain(const std::string& Text, const TSocketAddress& To) = 0;
};

class TCall
{
public:
    explicit TCall(TCallLink& NewLink)
        : Link(NewLink)
    { }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    // The INVITE last sent: a 2xx to it that makes a dialog we do not keep is still
    // acknowledged and ended (RFC 3261 §13.2.2.4, §15).
    uint32_t InviteCSeq = 0;
    std::string InviteUri;
    // The dialog of the answered call that we keep, and those of other 2xx answers to
    // the same INVITE, which we end at once.
    TDialog Dialog;
    std::vector<TDialog> OtherDialogs;
    // CSeq numbers of the BYEs that end the dialogs we do not keep.
    std::vector<uint32_t> OtherByes;
    // The final status of our INVITE (200, or 300 to 699), 0 while there is none.
    int CallStatus = 0;
    // When the unanswered call is to be cancelled (max: not armed).
    TSIPClock::time_point RingTimerAt = TSIPClock::time_point::max();
    // The call was cancelled because it rang longer than the ring time.
    bool RingTimedOut = false;
    // RFC 3261 §9.1: a CANCEL waits for the first provisional answer.
    bool CancelPending = false;
    // Our CANCEL crossed a 2xx: the call was ACKed and BYEd, and ends as unanswered.
    bool CancelledAnswer = false;
    // The RSeq of the last reliable provisional answer acknowledged with a PRACK, and the
    // To tag of its early dialog (RFC 3262 §4); 0 and empty for each new INVITE.
    uint32_t LastRSeq = 0;
    std::string RSeqTag;
    TSessionTimer SessionTimer;

    // A new call: no dialog, no status; it may ring for RingTimeout (0: no limit).
    void Begin(std::chrono::milliseconds RingTimeout);
    // Everything of the call forgotten, as after a Start.
    void Clear();
    // The INVITE of this number to Uri went out (the call's, or one again with
    // credentials, after a 422 or to another server).
    void Invited(uint32_t Number, std::string_view Uri);
    // The INVITE goes to another server: its status and provisional answers start over.
    void Restarted();
    // RFC 3262: a reliable provisional answer (Head) to Invite gets a PRACK when Live;
    // false for a repeat, which is absorbed.
    bool AcknowledgeProvisional(std::string_view Head, const TClientTransaction& Invite, bool Live);
    // The 2xx in Head answers Invite: its dialog is the one we keep.
    void KeepDialog(std::string_view Head, const TClientTransaction& Invite);
    // The ACK of the kept dialog's 2xx, sent and kept for the 2xx's repetitions.
    void AcknowledgeAnswer(uint32_t Number);
    // A 2xx (Head) to the INVITE numbered Number whose transaction is over: the ACK of its
    // dialog again, or a dialog of its own acknowledged and ended. False when it answers
    // no INVITE of this call.
    bool RepeatedAnswer(std::string_view Head, uint32_t Number);
    // The BYE numbered Number ends a dialog we do not keep.
    bool IsOtherBye(uint32_t Number) const;

private:
    TCallLink& Link;

    void EndOtherDialog(std::string_view Head, uint32_t Number);
};
