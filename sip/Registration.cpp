// The registration's own state: the lifetime granted and its refresh, 423, the public
// address learned from the REGISTER's 2xx and its keep-alives.
#include "sip/Registration.h"

#include "sip/Message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

constexpr auto Never = TSIPClock::time_point::max();

// How often a CR LF pair holds the NAT's mapping towards the registrar.
constexpr std::chrono::seconds KeepAliveInterval { 25 };

} // namespace

void TRegistration::Start(uint32_t Expires)
{
    ExpiresValue = std::to_string(Expires);
    GrantedExpires = 0;
    RefreshAt = Never;
    KeepAliveAt = Never;
    PublicAddress.clear();
    PublicPort = 0;
    MinExpiresTried.clear();
    Registered = false;
    Event = {};
}

void TRegistration::Stop()
{
    RefreshAt = Never;
    KeepAliveAt = Never;
}

std::string TRegistration::ContactUri(const std::string& Address, uint16_t Port) const
{
    return Link.ContactUri(HostPortText(Address, Port));
}

void TRegistration::Granted(std::string_view Head, const std::string& Address, uint16_t Port)
{
    // RFC 3261 §10.2.4: the registrar names the lifetime of each binding in the Contact
    // values of its 2xx; without ours there, the Expires header; else what we asked.
    const std::string Ours = ContactUri(Address, Port);
    long Seconds = -1;
    for (const std::string& Value : HeaderValues(Head, "Contact"))
        for (const std::string& Item : SplitList(Value)) {
            if (!SameText(Trim(AddressURI(Item)), Ours))
                continue;
            std::string Lower = Item;
            std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                           [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
            const size_t At = Lower.find(";expires=");
            if (At != std::string::npos)
                Seconds = std::strtol(Item.c_str() + At + 9, nullptr, 10);
        }
    const std::string Expires = HeaderValue(Head, "Expires");
    if (Seconds < 0 && !Expires.empty())
        Seconds = std::strtol(Expires.c_str(), nullptr, 10);
    if (Seconds < 0)
        Seconds = std::strtol(ExpiresValue.c_str(), nullptr, 10);
    GrantedExpires = static_cast<uint32_t>(std::clamp(Seconds, 0L, 0x7FFFFFFFL));
    // Refreshed before it runs out: a minute early, or at half of a short lifetime.
    RefreshAt = GrantedExpires == 0 ? Never
                                    : Link.RegistrationClock()
            + std::chrono::seconds(std::max<long>(GrantedExpires / 2, GrantedExpires - 60L));
}

void TRegistration::RefreshRegistration(bool CanSend)
{
    RefreshAt = Never;
    if (!Registered || !CanSend)
        return;
    Link.SendRegister("", true);
}

void TRegistration::Removing()
{
    ExpiresValue = std::to_string(0);
    RefreshAt = Never;
    Registered = true; // until the un-REGISTER is answered
}

bool TRegistration::TooBrief(std::string_view Head, bool Refresh)
{
    // RFC 3261 §10.2.8: 423 names the shortest lifetime the registrar accepts; the
    // REGISTER goes again with it, once for each distinct value.
    const std::string Text(Trim(HeaderValue(Head, "Min-Expires")));
    char* End = nullptr;
    const unsigned long Value = std::strtoul(Text.c_str(), &End, 10);
    if (Text.empty() || *End != '\0' || Text[0] == '-' || Value == 0 || Value > 0x7FFFFFFFul
        || std::find(MinExpiresTried.begin(), MinExpiresTried.end(), Value)
            != MinExpiresTried.end())
        return false;
    MinExpiresTried.push_back(static_cast<uint32_t>(Value));
    ExpiresValue = std::to_string(Value);
    Link.SendRegister("", Refresh);
    return true;
}

bool TRegistration::LearnedAddress(std::string_view Head, const std::string& Address, uint16_t Port,
                                   bool Learn)
{
    if (!Learn || !PublicAddress.empty())
        return false;
    const TTopVia Via = ReadTopVia(Head);
    // The address seen must be of our address's IP version (the server's): one of the
    // other cannot be reached on this path.
    TSocketAddress Seen;
    TSocketAddress Own;
    const bool OwnLiteral = TSocketAddress::FromLiteral(Address, 0, Own);
    if (Via.Received.empty() || !TSocketAddress::FromLiteral(Via.Received, 0, Seen)
        || (OwnLiteral && Own.Family() != Seen.Family()))
        return false;
    const uint16_t SeenPort = Via.RPortValue ? Via.RPortValue : Port;
    // An IPv6 received may spell our address another way.
    if ((Via.Received == Address || (OwnLiteral && Own.SameHost(Seen))) && SeenPort == Port)
        return false;
    // The registrar holds a binding to our private Contact: this REGISTER removes it
    // and binds the public one (RFC 3261 §10.2.2: an expires parameter per Contact).
    const std::string Removal
        = Concat({ "Contact: <", ContactUri(Address, Port), ">;expires=0\r\n" });
    PublicAddress = Seen.IsV6() ? Seen.HostText() : Via.Received;
    PublicPort = SeenPort;
    Registered = true; // the private binding exists until this REGISTER is answered
    Link.MoveContact(PublicAddress, PublicPort);
    Link.SendRegister(Removal, false);
    KeepAliveAt = Link.RegistrationClock() + KeepAliveInterval;
    return true;
}

void TRegistration::KeepAlive(bool CanSend)
{
    // RFC 5626 §3.5.1: a CR LF pair keeps the NAT's mapping towards the server.
    KeepAliveAt = Never;
    if (!CanSend || PublicAddress.empty())
        return;
    Link.SendKeepAlive();
    KeepAliveAt = Link.RegistrationClock() + KeepAliveInterval;
}
