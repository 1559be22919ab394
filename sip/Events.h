// What the SIP client tells its owner: how a call attempt ended and what became of the
// registration, each with the cause and the SIP status (and reason phrase) that decided it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a call attempt or a call ended, as OnCallEnded reports it.
enum TCallCause : uint8_t {
    ccRejected, // a final answer of 300 to 699 (Status, Reason)
    ccAuthRefused, // the INVITE's credentials were refused, or the challenge unanswerable
    ccRingTimeout, // it rang longer than RingTimeout and was cancelled
    ccNoAnswer, // the INVITE got no final answer (Timer B), or the attempt never began
    ccTransportError, // the request could not reach the server (ICMP, RFC 3261 §18.4)
    ccCancelled, // we gave up the call before it was answered
    ccRemoteHangUp, // the far end's BYE
    ccHungUp, // our BYE was answered
    ccByeUnanswered, // our BYE got no answer (Timer F)
    ccRegistration, // the registration failed, so the call never began
    ccSessionExpired, // no session refresh came in time (RFC 4028 §10): we sent BYE
};

struct TCallEnd
{
    TCallCause Cause = ccNoAnswer;
    int Status = 0; // the SIP status that ended it, 0 when none
    std::string Reason; // its reason phrase
    int TransportError = 0; // errno of a transport error
    // What the transport error was when errno does not say it (a TLS handshake's
    // failure), else empty.
    std::string TransportReason;
    std::string Server; // address:port of the server the INVITE went to
    // Each server tried before this one and why it was left, as for the registration.
    std::vector<std::string> Tried;
    // The seconds of the final answer's Retry-After (RFC 3261 §20.33; a 503 or 486 may
    // carry one), -1 when it has none.
    int RetryAfter = -1;
};

// What happened to the registration, as OnRegistration reports it.
enum TRegistrationState : uint8_t {
    rgRegistered, // the registrar accepted the binding
    rgRefused, // a final answer of 300 to 699 (Status), credentials included
    rgNoAnswer, // the REGISTER got no final answer (Timer F)
    rgTransportError, // the registrar could not be reached (ICMP)
    rgUnregistered, // the un-REGISTER was accepted
    rgUnregisterFailed, // the un-REGISTER was refused (Status) or unanswered (0)
    rgNotFound, // the domain could not be located (RFC 3263): Reason says why
};

struct TRegistrationEvent
{
    TRegistrationState State = rgRegistered;
    int Status = 0;
    std::string Reason;
    int TransportError = 0;
    std::string TransportReason; // as TCallEnd's
    // A REGISTER with credentials went unanswered: the registrar may hold the binding.
    bool MayRemain = false;
    std::string Server; // address:port of the registrar
    // Each server tried before this one and why it was left ("192.0.2.1:5060 (no
    // answer)"), when the domain located more than one (RFC 3263 §4.3).
    std::vector<std::string> Tried;
};
