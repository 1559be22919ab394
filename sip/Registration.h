// The registration of the account (RFC 3261 §10) as an object of its own: the lifetime
// asked for and the one granted, the refresh before it runs out, 423 followed with its
// Min-Expires, the public address learned from the 2xx (RFC 3581) with the keep-alives
// that hold the NAT's mapping, and the last event of the registration.
#pragma once

#include "sip/Events.h"
#include "sip/Transaction.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a registration asks of its client.
class TRegistrationLink
{
public:
    virtual ~TRegistrationLink() = default;
    // The protocol timers' clock.
    virtual TSIPClock::time_point RegistrationClock() const = 0;
    // Sends a REGISTER for the address of record to the registrar in a new client
    // transaction, Extra among its header lines (and again with credentials). Refresh: a
    // refresh of the binding, which leaves the call's request target as it is. Returns
    // the transaction, or null.
    virtual TClientTransaction* SendRegister(std::string_view Extra, bool Refresh) = 0;
    // Sends a CR LF keep-alive to the registrar (RFC 5626 §3.5.1).
    virtual void SendKeepAlive() = 0;
    // Our Contact URI at "host:port", as REGISTER binds it.
    virtual std::string ContactUri(const std::string& HostPort) const = 0;
    // Our Contact and session description now name Address:Port, and the client goes
    // back to registering.
    virtual void MoveContact(const std::string& Address, uint16_t Port) = 0;
};

class TRegistration
{
public:
    explicit TRegistration(TRegistrationLink& NewLink)
        : Link(NewLink)
    { }
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;

    // A binding exists at the registrar (accepted, or an un-REGISTER is under way).
    bool Registered = false;
    // The Expires of our requests: the lifetime asked for, "0" for the un-REGISTER.
    std::string ExpiresValue;
    // The lifetime the registrar granted (the 2xx's Contact expires, else its Expires),
    // 0 before; the binding is refreshed before it runs out (RefreshAt, max: none).
    uint32_t GrantedExpires = 0;
    TSIPClock::time_point RefreshAt = TSIPClock::time_point::max();
    // The Min-Expires values of 423 answers already followed (RFC 3261 §10.2.8).
    std::vector<uint32_t> MinExpiresTried;
    // Our address and SIP port as the registrar saw them, once they differed from ours
    // (behind a NAT); empty until then. CR LF keep-alives then hold the NAT's mapping.
    std::string PublicAddress;
    uint16_t PublicPort = 0;
    TSIPClock::time_point KeepAliveAt = TSIPClock::time_point::max();
    // The last registration event.
    TRegistrationEvent Event;

    // A new start, asking for Expires seconds.
    void Start(uint32_t Expires);
    // No more timers (the client closes).
    void Stop();
    TSIPClock::time_point NextTimer() const { return std::min(RefreshAt, KeepAliveAt); }
    // Reads the lifetime granted by the REGISTER's 2xx in Head for our Contact at
    // Address:Port, and arms the refresh.
    void Granted(std::string_view Head, const std::string& Address, uint16_t Port);
    // Follows the Min-Expires of a 423 in Head (the REGISTER goes again); false when it
    // names none or one already followed.
    bool TooBrief(std::string_view Head, bool Refresh);
    // RFC 3581: a 2xx (Head) to our REGISTER whose top Via names another address or port
    // than Address:Port moves Contact and SDP there and registers that, the old binding
    // removed. False when nothing was learned (or Learn is off).
    bool LearnedAddress(std::string_view Head, const std::string& Address, uint16_t Port,
                        bool Learn);
    // The refresh time has come; CanSend: no REGISTER is under way and the socket is open.
    void RefreshRegistration(bool CanSend);
    // The keep-alive time has come; CanSend: the socket is open.
    void KeepAlive(bool CanSend);
    // The un-REGISTER goes out: Expires 0, no refresh, the binding held until answered.
    void Removing();
    // RFC 3261 §10.2.4: a REGISTER with our credentials that is unanswered (not one that
    // could not be sent: TransportError) may have been accepted: its binding may exist.
    static bool MayRemain(const TClientTransaction& Register, int TransportError = 0)
    {
        return Register.Method == "REGISTER" && Register.Authorized && TransportError == 0;
    }

private:
    TRegistrationLink& Link;

    std::string ContactUri(const std::string& Address, uint16_t Port) const;
};
