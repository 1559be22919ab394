// The client's side of the outgoing call (sip/Call.h): the INVITE with our offer, its
// answers, the CANCEL rules, the ACK and the BYE, the session timer's requests; and how
// each attempt ends.
#include "sip/SIP.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr auto Never = TSIPClock::time_point::max();

// How long a completed INVITE keeps its ACK for repeated answers (RFC 3261 §17.1.1.2:
// Timer D, at least 32 s over UDP).
constexpr std::chrono::seconds TimerD { 32 };

// The delta-seconds of a Retry-After value ("120 (in a meeting);duration=3600"), -1 when
// it does not begin with one. Capped at a day: a wait longer than that is no retry.
int RetryAfterSeconds(std::string_view Value)
{
    int Seconds = 0;
    size_t Digits = 0;
    while (Digits < Value.size() && Value[Digits] >= '0' && Value[Digits] <= '9') {
        Seconds = std::min(Seconds * 10 + (Value[Digits] - '0'), 86400);
        ++Digits;
    }
    return Digits ? Seconds : -1;
}

} // namespace

void TCustomSIPClient::Call(std::string_view Target)
{
    Entry([&] {
        if (!CheckSipText(Target))
            RaiseError(ecBadText);
        if (State != ssRegistered && State != ssNoAnswer && State != ssRemoteHangUp)
            return;
        Callee = Target;
        RequestURI = CallURI(Target, DomainName);
        // RFC 3261 §19.1: a sips: account calls sips: URIs.
        if (SecureURI && StartsWith(RequestURI, "sip:"))
            RequestURI.insert(3, "s");
        // RFC 3261 §19.3: a new tag of at least 32 random bits for each call.
        FromLine = Concat({ "From: ", DisplayNameText(DisplayName), " <", Scheme(), ":", AccountId,
                            "@", DomainName, ">;tag=", RandomTag(), "\r\n" });
        ToValue = Concat({ "<", RequestURI, ">" });
        RemoteTo.clear();
        CallEnd = {};
        SetState(ssInviting);
        Transaction = trInvite;
        RemoteSdp.clear();
        Outgoing.Begin(RingTimeout);
        Destination = ServerAddress;
        SendNewRequest("INVITE", ToValue, InviteHeaders(), LocalSdp);
        Outgoing.Invited(CSeqCounter, RequestURI);
    });
}

void TCustomSIPClient::SendCancel(TClientTransaction& Invite)
{
    // RFC 3261 §9.1: the INVITE's request URI, branch, CSeq number and To; a transaction
    // of its own. Without a final response 64*T1 later the INVITE is given up.
    std::string Text = ComposeRequest("CANCEL", Invite.Uri, Invite.Branch, Invite.CSeq, Invite.To,
                                      "", "", Invite.ViaPrefix);
    Invite.TimeoutAt = ClockSource() + 64 * TimerT1;
    LastMethod = "CANCEL";
    Transactions.push_back(std::make_unique<TClientTransaction>(
        "CANCEL", Invite.CSeq, Invite.Branch, Invite.Uri, Text, Invite.Destination, ClockSource()));
    Transactions.back()->ViaPrefix = Invite.ViaPrefix;
    if (TransportOf(Text) != TTransport::Udp)
        Transactions.back()->SentReliably();
    Send(Text, Invite.Destination);
}

void TCustomSIPClient::SendAck(TClientTransaction& Invite, bool For2xx)
{
    // RFC 3261 §13.2.2.4: the ACK of a 2xx is a request of the dialog, with a branch of
    // its own, sent along the route set. §17.1.1.3: the ACK of any other final response
    // belongs to the INVITE's transaction and goes where the INVITE went.
    LastMethod = "ACK";
    if (For2xx) {
        Outgoing.AcknowledgeAnswer(Invite.CSeq);
        return;
    }
    TSIPClock::time_point Now = ClockSource();
    std::erase_if(CompletedInvites, [&](const TCompletedInvite& Each) {
        return Each.Until <= Now || Each.CSeq == Invite.CSeq;
    });
    CompletedInvites.push_back({ Invite.CSeq, Invite.Branch,
                                 ComposeRequest("ACK", Invite.Uri, Invite.Branch, Invite.CSeq,
                                                RemoteTo, "", "", Invite.ViaPrefix),
                                 Invite.Destination, Now + TimerD });
    Send(CompletedInvites.back().Ack, Invite.Destination);
}

TSocketAddress TCustomSIPClient::DialogHop(const TDialog& Of, bool Keep)
{
    // Requests go to the first route (loose routing), or to the remote target without
    // a route set. A 2xx without Contact leaves the request URI as target; its requests
    // then go where the INVITE went.
    // RFC 3261 §8.1.2: with an outbound proxy, every request goes to it.
    if (!OutboundRoute.empty())
        return ServerAddress;
    // A hop that names no port is reached at the default port of the transport that the
    // dialog's requests go over: a TLS proxy's "<sip:proxy.example.net;transport=tls;lr>"
    // is at 5061 (RFC 3263 §4.2).
    std::string Host;
    uint16_t Port = 0;
    if ((HeaderValue("Contact").empty() && Of.RouteSet.empty())
        || !Of.NextHopHostPort(Host, Port, DefaultPort(ServerTransport)))
        return ServerAddress;
    // Our socket speaks the server's IP version: a hop of the other goes there instead.
    const int Version = ServerAddress.Family();
    TSocketAddress Literal;
    if (TSocketAddress::FromLiteral(Host, Port, Literal))
        return Literal.Family() != Version || Literal.Unspecified()
                || (!Literal.IsV6() && Literal.V4Address() == NoAddress)
            ? ServerAddress
            : Literal;
    if (!Window) {
        const TSocketAddress Address = ResolveAddress(Host, Port, Version);
        return !Address.Valid() || Address.Unspecified() ? ServerAddress : Address;
    }
    // A name is resolved on the resolver's thread; until its address comes, the
    // dialog's requests go where the INVITE went.
    if (Keep) {
        if (HopLookupId != 0)
            TResolver::Shared().Cancel(HopLookupId);
        HopLookupId = TResolver::Shared().ResolveHost(
            Host, Port, Version,
            OnOwnerThread([Number = Of.InviteCSeq, Tag = Of.RemoteTag](TCustomSIPClient& Client,
                                                                       TLocateResult Result) {
                Client.HopResolved(Number, Tag, std::move(Result));
            }));
    }
    return ServerAddress;
}

void TCustomSIPClient::HopResolved(uint32_t InviteNumber, const std::string& RemoteTag,
                                   TLocateResult Result)
{
    HopLookupId = 0;
    TDialog& Dialog = Outgoing.Dialog;
    if (!Dialog.Established() || Dialog.InviteCSeq != InviteNumber || Dialog.RemoteTag != RemoteTag)
        return;
    for (const TServerTarget& Each : Result.Targets)
        if (Each.Family == ServerAddress.Family()) {
            Dialog.NextHop = Each.Endpoint();
            return;
        }
}

std::string TCustomSIPClient::CallLocalTag() const
{
    std::string_view From = FromLine;
    return TagOf(From.substr(0, From.find("\r\n")));
}

uint32_t TCustomSIPClient::SendInDialog(std::string_view Method, std::string_view Uri,
                                        const TSocketAddress& Hop, std::string_view To,
                                        std::string_view Extra)
{
    const std::string CallURIText = RequestURI;
    RequestURI = Uri;
    Destination = Hop;
    SendNewRequest(Method, To, Extra, "");
    RequestURI = CallURIText;
    return CSeqCounter;
}

void TCustomSIPClient::SendDialogAck(TDialog& Of, uint32_t Number)
{
    Of.Ack = ComposeRequest("ACK", Of.RemoteTarget, RandomHexTag(), Number, Of.RemoteTo,
                            Of.RouteLines(), "");
    LastMethod = "ACK";
    Send(Of.Ack, Of.NextHop);
}

bool TCustomSIPClient::RepeatAck(uint32_t Number, int Code)
{
    // RFC 3261 §17.1.1.2: a repeated answer of 300 to 699 gets the same ACK again.
    if (Code >= 300) {
        for (const TCompletedInvite& Each : CompletedInvites)
            if (Each.CSeq == Number && Each.Until > ClockSource()) {
                Send(Each.Ack, Each.Destination);
                return true;
            }
        return false;
    }
    return Outgoing.RepeatedAnswer(Head, Number);
}

void TCustomSIPClient::SendBye()
{
    const TDialog& Dialog = Outgoing.Dialog;
    if (Dialog.Established())
        RequestURI = Dialog.RemoteTarget;
    Destination = Dialog.NextHop.Valid() ? Dialog.NextHop : ServerAddress;
    SendNewRequest("BYE", Dialog.Established() ? Dialog.RemoteTo : RemoteTo, Dialog.RouteLines(),
                   "");
}

void TCustomSIPClient::HangUp()
{
    Entry([&] {
        auto PendingInvite = [this]() -> TClientTransaction* {
            for (const auto& Each : Transactions)
                if (Each->Invite())
                    return Each.get();
            return nullptr;
        };
        switch (State) {
        case ssIdle:
        case ssRegistering:
            SetState(ssNoAnswer);
            EndCall(ccCancelled);
            break;
        case ssRegistered:
            Unregister();
            break;
        case ssInviting:
        case ssAuthenticating:
        case ssTrying:
        case ssRinging:
            if (TClientTransaction* Invite = Transaction == trInvite ? PendingInvite() : nullptr) {
                SetState(ssCancelling);
                // RFC 3261 §9.1: a CANCEL waits for the first provisional response.
                if (Invite->Provisional)
                    SendCancel(*Invite);
                else
                    Outgoing.CancelPending = true;
            } else {
                SetState(ssNoAnswer);
                EndCall(ccCancelled);
            }
            break;
        case ssDeclined:
        case ssIncomingCancelled:
            SetState(ssRegistered);
            break;
        case ssConnected:
            SetState(ssHangingUp);
            SendBye();
            break;
        default:
            EndCall(ccCancelled);
        }
    });
}

void TCustomSIPClient::EndCall(TCallCause Cause, int Status, int TransportError)
{
    CallEnd = TCallEnd {};
    CallEnd.Cause = Cause;
    CallEnd.Status = Status;
    CallEnd.Reason = Status ? CurrentReason() : std::string();
    CallEnd.Server = EndpointText(ServerAddress);
    CallEnd.Tried = TargetsTried;
    CallEnd.TransportError = TransportError;
    CallEnd.TransportReason = TransportError ? TransportReason : std::string();
    if (Status >= 300)
        CallEnd.RetryAfter = RetryAfterSeconds(HeaderValue("Retry-After"));
    DoCallEnded();
}

void TCustomSIPClient::CallFailed(TSIPState Value, TCallCause Cause, int Status, int TransportError)
{
    Outgoing.RingTimerAt = Never;
    Outgoing.CancelPending = Outgoing.CancelledAnswer = false;
    SetState(Value);
    EndCall(Cause, Status, TransportError);
    // The attempt is over: the registration goes with it, unless the owner has seen to
    // it already.
    if (Socket == -1)
        return;
    if (MayBeRegistered())
        Unregister();
    else if (Transaction != trUnregister)
        EndSend();
}

void TCustomSIPClient::EndSend()
{
    Registration.Registered = false;
    Outgoing.RingTimerAt = Never;
    SetState(ssIdle);
    // Answers still awaited (a BYE, a CANCEL) are waited for before the socket goes.
    ClosePending = true;
    ClosePendingDone();
}

void TCustomSIPClient::HandleResponse()
{
    int Code = StatusCode();
    uint32_t Number = 0;
    std::string Method;
    if (!ReadCSeq(HeaderValue("CSeq"), Number, Method))
        return;
    TClientTransaction* Pending = FindTransaction(Number, Method);
    if (!Pending) {
        // A final answer to an INVITE already answered: acknowledged again, or a dialog of
        // its own; anything else is dropped.
        if (Method == "INVITE" && Code >= 200 && Socket != -1)
            RepeatAck(Number, Code);
        return;
    }
    if ((Pending->Invite() && Outgoing.SessionTimer.IsRefresh(Number)) || Method == "UPDATE") {
        HandleRefreshResponse(Pending, Code);
    } else if (Pending->Invite()) {
        RemoteTo = HeaderValue("To");
        if (RemoteTo.empty())
            RemoteTo = ToValue;
        HandleInviteResponse(Pending, Code);
    } else if (Method == "REGISTER") {
        HandleRegisterResponse(Pending, Code);
    } else if (Code >= 200) {
        Take(Pending);
        if (Method == "BYE" && !Outgoing.IsOtherBye(Number))
            HandleByeResponse();
    } else {
        Pending->ReceivedProvisional(ClockSource());
    }
    ClosePendingDone();
}

void TCustomSIPClient::HandleInviteResponse(TClientTransaction* Invite, int Code)
{
    auto StateIn = [this](std::initializer_list<TSIPState> States) {
        return std::find(States.begin(), States.end(), State) != States.end();
    };
    if (Code < 200) {
        Invite->ReceivedProvisional(ClockSource());
        if (Code > 100
            && !Outgoing.AcknowledgeProvisional(Head, *Invite,
                                                Transaction == trInvite && Socket != -1))
            return;
        if (Outgoing.CancelPending) {
            Outgoing.CancelPending = false;
            SendCancel(*Invite);
        }
        // Once the owner has gone on to the un-REGISTER, the call's progress is no state.
        if (Transaction != trInvite)
            return;
        if (Code == 100) {
            if (StateIn({ ssRegistering, ssInviting, ssAuthenticating })) {
                SetState(ssTrying);
                if (!Body.empty())
                    DoRemoteSdp();
            }
        } else if (Code == 180) {
            if (StateIn({ ssInviting, ssAuthenticating, ssTrying })) {
                SetState(ssRinging);
                if (RemoteSdp.empty() && !Body.empty())
                    DoRemoteSdp();
            }
        } else if (RemoteSdp.empty() && !Body.empty()) {
            DoRemoteSdp();
        }
        return;
    }

    std::unique_ptr<TClientTransaction> Done = Take(Invite);
    if (Transaction == trInvite)
        Outgoing.CallStatus = Code;
    if (Code < 300) {
        Outgoing.KeepDialog(Head, *Done);
        Outgoing.RingTimerAt = Never;
        if (StateIn({ ssInviting, ssAuthenticating, ssTrying, ssRinging })) {
            // The ACK leaves before the media is set up: the answerer repeats its 2xx
            // until the ACK comes (RFC 3261 §13.3.1.4, Timer G from 500 ms), and opening
            // the sockets and the playout thread must not eat into that time.
            SendAck(*Done, true);
            if (RemoteSdp.empty())
                DoRemoteSdp();
            Outgoing.SessionTimer.Arm(Head, false, ClockSource());
            SetState(ssConnected);
        } else {
            SendAck(*Done, true);
            // RFC 3261 §15: an answer that crossed our CANCEL, or one that comes when
            // the owner has given up the call, is ended at once with a BYE.
            if (State == ssCancelling) {
                Outgoing.CancelledAnswer = true;
                SetState(ssHangingUp);
            }
            SendBye();
        }
        return;
    }

    // RFC 3261 §17.1.1.3: every final response of 300 to 699 is acknowledged.
    SendAck(*Done, false);
    if (Transaction != trInvite)
        return;
    if (Code == 401 || Code == 407) {
        Challenged(Done.get(), Code);
        return;
    }
    if (Code == 422 && State != ssCancelling && SessionTooSmall(*Done))
        return;
    // RFC 3263 §4.3: a 503 before the call rang sends it to the next server located.
    if (Code == 503 && (State == ssInviting || State == ssAuthenticating || State == ssTrying)
        && FailOver(*Done, Concat({ std::to_string(Code), " ", CurrentReason() })))
        return;
    TCallCause Cause = Outgoing.RingTimedOut ? ccRingTimeout
        : State == ssCancelling              ? ccCancelled
                                             : ccRejected;
    if (Code == 487 || Code == 408)
        CallFailed(ssNoAnswer, Cause, Code);
    else if (Code >= 500 && Code < 600)
        CallFailed(ssServerError, Cause, Code);
    else
        CallFailed(ssDeclined, Cause, Code);
}

std::string TCustomSIPClient::InviteHeaders(bool Initial) const
{
    // RFC 4028 §7.1: after a 422, the interval asked for, at least its Min-SE.
    const std::string Interval = Initial ? Outgoing.SessionTimer.InviteLines() : std::string();
    // The user's own lines go with the call's INVITE, not with a refresh.
    std::string Own;
    for (const std::string& Header : UserHeaders) {
        std::string Line, Error;
        if (Initial && ReadUserHeader(Header, Line, Error))
            Own += Line + "\r\n";
    }
    return Concat(
        { "Supported: 100rel, timer\r\n", Interval, Own, "Content-Type: application/sdp\r\n" });
}

void TCustomSIPClient::HandleByeResponse()
{
    if (State != ssHangingUp)
        return;
    if (Outgoing.CancelledAnswer) {
        CallFailed(ssNoAnswer, Outgoing.RingTimedOut ? ccRingTimeout : ccCancelled);
        return;
    }
    EndCall(ccHungUp, LastStatus);
    SetState(ssRegistered);
}

void TCustomSIPClient::Challenged(TClientTransaction* Pending, int Code)
{
    // RFC 7616 §3.3: stale=true asks for the same credentials with the new nonce; any
    // other challenge to credentials just sent means they were refused.
    LastStatus = Code;
    std::string Challenge = TDigest::Challenge(Head, Code);
    bool Refused = (Pending->Authorized && !TDigest::Stale(Challenge)) || Pending->AuthRounds >= 3;
    std::string Line;
    if (!Refused) {
        Line = Digest.Answer(Challenge, Code, Pending->Method, Pending->Uri);
        Refused = Line.empty();
    }
    if (Refused && Pending->Refresh)
        return; // the binding runs out; the call goes on
    if (Refused) {
        if (Pending->Invite()) {
            CallFailed(ssDeclined, ccAuthRefused, Code);
        } else if (Transaction == trRegister) {
            SetState(ssRefused);
            ReportRegistration(rgRefused, Code);
            EndCall(ccRegistration, Code);
            EndSend();
        } else {
            ReportRegistration(rgUnregisterFailed, Code);
            EndSend();
        }
        RaiseError(ecAuthentication);
    }
    if (Pending->Refresh) {
        const std::string CallUri = RequestURI;
        const TSocketAddress CallDestination = Destination;
        RequestURI = Pending->Uri;
        Destination = ServerAddress;
        SendNewRequest("REGISTER", RegistrationTo(), Line, "");
        RequestURI = CallUri;
        Destination = CallDestination;
        if (TClientTransaction* Again = FindTransaction(CSeqCounter, "REGISTER")) {
            Again->Authorized = Again->Refresh = true;
            Again->AuthRounds = Pending->AuthRounds + 1;
        }
        return;
    }
    SetState(ssAuthenticating);
    LastMethod = Pending->Method;
    RequestURI = Pending->Uri;
    Destination = ServerAddress;
    if (Pending->Invite())
        SendNewRequest("INVITE", Pending->To, Line + InviteHeaders(), LocalSdp);
    else
        SendNewRequest(Pending->Method, Pending->To, Line + Pending->Extra, "");
    if (Pending->Invite())
        Outgoing.InviteCSeq = CSeqCounter;
    if (TClientTransaction* Again = FindTransaction(CSeqCounter, Pending->Method)) {
        Again->Authorized = true;
        Again->AuthRounds = Pending->AuthRounds + 1;
        Again->Extra = Pending->Extra;
    }
}

void TCustomSIPClient::TimedOut(std::unique_ptr<TClientTransaction> Done, int TransportError)
{
    TransactionTimedOut = true;
    const std::string Why = !TransportError ? std::string("no answer")
        : TransportReason.empty()           ? std::string(std::strerror(TransportError))
                                            : TransportReason;
    if (Done->Invite()) {
        // RFC 3263 §4.3: an INVITE that nothing answered, not even provisionally, goes to
        // the next server located.
        if (Transaction == trInvite && !Done->Provisional
            && (State == ssInviting || State == ssAuthenticating) && FailOver(*Done, Why))
            return;
        if (Transaction == trInvite
            && (State == ssInviting || State == ssAuthenticating || State == ssTrying
                || State == ssRinging || State == ssCancelling))
            CallFailed(ssNoAnswer, TransportError ? ccTransportError : ccNoAnswer, 0,
                       TransportError);
    } else if (Done->Method == "REGISTER") {
        // No answer from the server: the registration attempt, or the un-REGISTER, ends.
        // A REGISTER with our credentials that went unanswered may have made a binding
        // here: that one is removed rather than left for another server.
        if (Transaction != trUnregister && !TRegistration::MayRemain(*Done, TransportError)
            && FailOver(*Done, Why))
            return;
        if (Transaction != trUnregister) {
            SetState(ssNoAnswer);
            // RFC 3261 §10.2.4: a REGISTER with our credentials may have been accepted
            // although no answer reached us; the binding is then removed like any other.
            const bool MayRemain = TRegistration::MayRemain(*Done, TransportError);
            ReportRegistration(TransportError ? rgTransportError : rgNoAnswer, 0, TransportError,
                               MayRemain);
            EndCall(TransportError ? ccTransportError : ccRegistration, 0, TransportError);
            if (MayRemain && Socket != -1) {
                Registration.Registered = true;
                Unregister();
                return;
            }
        } else {
            ReportRegistration(rgUnregisterFailed, 0, TransportError);
        }
        EndSend();
    } else if (Done->Method == "BYE" && State == ssHangingUp && !Outgoing.IsOtherBye(Done->CSeq)) {
        if (Outgoing.CancelledAnswer) {
            CallFailed(ssNoAnswer, Outgoing.RingTimedOut ? ccRingTimeout : ccCancelled);
        } else {
            EndCall(ccByeUnanswered, 0, TransportError);
            SetState(ssNoAnswer);
        }
    }
}

void TCustomSIPClient::RingTimeUp()
{
    if (Transaction == trInvite
        && (State == ssInviting || State == ssAuthenticating || State == ssTrying
            || State == ssRinging)) {
        Outgoing.RingTimedOut = true;
        HangUp();
    }
}

// ---------------------------------------------------------------------------------------
// The session timer's requests (RFC 4028): our refresh (UPDATE when the far end allows it,
// else a re-INVITE with the same session description), its answers, 422 retried with its
// Min-SE, and the BYE when the far end should refresh and does not.

void TCustomSIPClient::SessionTimerFired()
{
    switch (Outgoing.SessionTimer.Fired(State == ssConnected && Outgoing.Dialog.Established())) {
    case TSessionAction::None:
        return;
    case TSessionAction::Refresh:
        SendSessionRefresh();
        return;
    case TSessionAction::Bye:
        // §10: no refresh came (or ours went unanswered) before the session's end.
        SetState(ssHangingUp);
        SendBye();
        EndCall(ccSessionExpired);
        return;
    }
}

void TCustomSIPClient::SendSessionRefresh()
{
    const TDialog& Dialog = Outgoing.Dialog;
    TSessionTimer& Timer = Outgoing.SessionTimer;
    const std::string CallUri = RequestURI;
    RequestURI = Dialog.RemoteTarget;
    Destination = Dialog.NextHop.Valid() ? Dialog.NextHop : ServerAddress;
    const std::string Lines = Concat({ Dialog.RouteLines(), Timer.RefreshLine() });
    uint32_t ReInvite = 0;
    if (Timer.ByUpdate) {
        SendNewRequest("UPDATE", Dialog.RemoteTo, Concat({ Lines, "Supported: timer\r\n" }), "");
    } else {
        // §7.4: a re-INVITE with the same session, its origin's version one higher
        // (RFC 3264 §8).
        const size_t Origin = LocalSdp.find("o=");
        if (Origin != std::string::npos) {
            const size_t Id = LocalSdp.find(' ', Origin);
            const size_t Version = Id == std::string::npos ? Id : LocalSdp.find(' ', Id + 1);
            const size_t End
                = Version == std::string::npos ? Version : LocalSdp.find(' ', Version + 1);
            if (End != std::string::npos) {
                const unsigned long long Old
                    = std::strtoull(LocalSdp.c_str() + Version + 1, nullptr, 10);
                LocalSdp.replace(Version + 1, End - Version - 1, std::to_string(Old + 1));
            }
        }
        SendNewRequest("INVITE", Dialog.RemoteTo, Concat({ Lines, InviteHeaders(false) }),
                       LocalSdp);
        ReInvite = CSeqCounter;
    }
    RequestURI = CallUri;
    Timer.RefreshSent(ReInvite, ClockSource());
}

void TCustomSIPClient::HandleRefreshResponse(TClientTransaction* Refresh, int Code)
{
    if (Code < 200) {
        Refresh->ReceivedProvisional(ClockSource());
        return;
    }
    std::unique_ptr<TClientTransaction> Done = Take(Refresh);
    const bool Invite = Done->Invite();
    const TDialog& Dialog = Outgoing.Dialog;
    if (Invite && Code < 300) {
        // RFC 3261 §13.2.2.4: the ACK of a 2xx is a request of the dialog.
        LastMethod = "ACK";
        Send(ComposeRequest("ACK", Dialog.RemoteTarget, RandomHexTag(), Done->CSeq, Dialog.RemoteTo,
                            Dialog.RouteLines(), ""),
             Dialog.NextHop.Valid() ? Dialog.NextHop : ServerAddress);
    } else if (Invite) {
        SendAck(*Done, false);
    }
    Outgoing.SessionTimer.RefreshAnswered(Head, Code, Invite, State == ssConnected, ClockSource());
}

bool TCustomSIPClient::SessionTooSmall(const TClientTransaction& Invite)
{
    if (!Outgoing.SessionTimer.TooSmall(Head))
        return false;
    RequestURI = Invite.Uri;
    Destination = ServerAddress;
    SendNewRequest("INVITE", ToValue, InviteHeaders(), LocalSdp);
    Outgoing.InviteCSeq = CSeqCounter;
    return true;
}
