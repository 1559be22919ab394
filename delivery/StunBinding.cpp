#include "delivery/StunBinding.h"

#include "net/Resolver.h"
#include "net/UDP.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// "192.0.2.1:3478" or "[2001:db8::1]:3478".
std::string EndpointOf(const std::string& Address, uint16_t Port)
{
    const bool Six = Address.find(':') != std::string::npos;
    return (Six ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
}

bool SameEndpoint(const sockaddr_storage& One, const sockaddr_storage& Other)
{
    if (One.ss_family != Other.ss_family)
        return false;
    if (One.ss_family == AF_INET) {
        const auto& A = reinterpret_cast<const sockaddr_in&>(One);
        const auto& B = reinterpret_cast<const sockaddr_in&>(Other);
        return A.sin_port == B.sin_port && A.sin_addr.s_addr == B.sin_addr.s_addr;
    }
    if (One.ss_family == AF_INET6) {
        const auto& A = reinterpret_cast<const sockaddr_in6&>(One);
        const auto& B = reinterpret_cast<const sockaddr_in6&>(Other);
        return A.sin6_port == B.sin6_port
            && std::memcmp(&A.sin6_addr, &B.sin6_addr, sizeof A.sin6_addr) == 0;
    }
    return false;
}

} // namespace

bool ReadStunServer(std::string_view Text, std::string& Host, uint16_t& Port, std::string& Why)
{
    std::string_view Name = Text;
    std::string_view PortText;
    if (!Text.empty() && Text[0] == '[') {
        const size_t Close = Text.find(']');
        if (Close == std::string_view::npos) {
            Why = "no closing bracket";
            return false;
        }
        Name = Text.substr(1, Close - 1);
        const std::string_view Rest = Text.substr(Close + 1);
        if (!Rest.empty() && Rest[0] != ':') {
            Why = "text after the bracket";
            return false;
        }
        PortText = Rest.empty() ? Rest : Rest.substr(1);
        in6_addr Six {};
        if (::inet_pton(AF_INET6, std::string(Name).c_str(), &Six) != 1) {
            Why = "not an IPv6 address in brackets";
            return false;
        }
        if (!Rest.empty() && PortText.empty()) {
            Why = "no port after the colon";
            return false;
        }
    } else {
        const size_t Colon = Text.find(':');
        if (Colon != std::string_view::npos) {
            if (Text.find(':', Colon + 1) != std::string_view::npos) {
                Why = "an IPv6 address needs brackets";
                return false;
            }
            Name = Text.substr(0, Colon);
            PortText = Text.substr(Colon + 1);
            if (PortText.empty()) {
                Why = "no port after the colon";
                return false;
            }
        }
        // A host name (RFC 1123 letters, digits, hyphens and dots) or an IPv4 address.
        if (Name.empty() || Name.size() > 253) {
            Why = "no host";
            return false;
        }
        for (char C : Name)
            if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
                  || C == '-' || C == '.')) {
                Why = "not a host name";
                return false;
            }
    }
    uint32_t Value = DefaultStunPort;
    if (!PortText.empty()) {
        Value = 0;
        for (char C : PortText) {
            if (C < '0' || C > '9' || Value > 65535) {
                Why = "invalid port";
                return false;
            }
            Value = Value * 10 + static_cast<uint32_t>(C - '0');
        }
        if (Value < 1 || Value > 65535) {
            Why = "invalid port";
            return false;
        }
    }
    Host = Name;
    Port = static_cast<uint16_t>(Value);
    return true;
}

TStunBinding::TStunBinding(TDeliveryHost& NewHost, TMediaCall& NewMedia, std::string NewServer)
    : Host(NewHost)
    , Media(NewMedia)
    , Server(std::move(NewServer))
{ }

TStunBinding::~TStunBinding()
{
    Stop();
}

void TStunBinding::Start(std::function<void(const TResult&)> NewDone)
{
    Done = std::move(NewDone);
    Started = true;
    TLocateRequest Lookup;
    uint16_t Port = 0;
    std::string Why;
    if (!ReadStunServer(Server, Lookup.Host, Port, Why)) {
        Host.Post([Alive = std::weak_ptr<int>(Life), this, Why] {
            if (Alive.lock())
                Located("the STUN server \"" + Server + "\" is not HOST[:PORT]: " + Why, nullptr,
                        {});
        });
        return;
    }
    Lookup.Port = Port;
    Lookup.Allowed = TTransport::Udp;
    Lookup.AddressOnly = true;
    // The server must be of the RTP socket's own family.
    sockaddr_storage Own {};
    socklen_t Length = sizeof Own;
    Lookup.Family
        = ::getsockname(Media.Sender.Socket, reinterpret_cast<sockaddr*>(&Own), &Length) == 0
            && Own.ss_family == AF_INET6
        ? AF_INET6
        : AF_INET;
    Lookup.DeadlineMs = GiveUpAfterMs;
    // The resolver's thread only queues the result for the host's.
    LookupId = TResolver::Shared().Locate(
        std::move(Lookup),
        [&Owner = Host, Alive = std::weak_ptr<int>(Life), this](TLocateResult Result) {
            Owner.Post([Alive, this, Result = std::move(Result)] {
                if (!Alive.lock())
                    return;
                LookupId = 0;
                if (!Result.Ok() || Result.Targets.empty())
                    Located("the STUN server " + Server + " could not be located ("
                                + (Result.Ok() ? "no address" : Result.Error) + ")",
                            nullptr, {});
                else
                    Located({}, &Result.Targets.front().Address,
                            EndpointOf(Result.Targets.front().AddressText,
                                       Result.Targets.front().Port));
            });
        });
}

void TStunBinding::Stop()
{
    if (Ended && !Life)
        return;
    Ended = true;
    Life.reset();
    if (LookupId != 0) {
        TResolver::Shared().Cancel(LookupId);
        LookupId = 0;
    }
    if (Started)
        Media.OnStun({});
    Done = nullptr;
}

void TStunBinding::Located(std::string Error, const sockaddr_storage* Address, std::string Text)
{
    if (Ended)
        return;
    if (!Address) {
        End({ false, {}, 0, Error + "; the SDP names the local address" });
        return;
    }
    ServerAddress = *Address;
    ServerText = std::move(Text);
    Id = NewStunTransactionId();
    Request = ComposeStunBindingRequest(Id, "Tonecast");
    // Read on the receive loop's thread: only a copy goes over to the host's.
    Media.OnStun([&Owner = Host, Alive = std::weak_ptr<int>(Life),
                  this](std::string_view Datagram, const TSocketAddress& From) {
        sockaddr_storage Sender {};
        std::memcpy(&Sender, &From, std::min(sizeof Sender, sizeof From));
        Owner.Post([Alive, this, Bytes = std::string(Datagram), Sender] {
            if (Alive.lock())
                Arrived(Bytes, Sender);
        });
    });
    SendRequest(0);
}

void TStunBinding::SendRequest(int Count)
{
    if (Ended)
        return;
    if (Count == SendCount) {
        End({ false,
              {},
              0,
              "the STUN server " + ServerText + " did not answer " + std::to_string(SendCount)
                  + " Binding requests; the SDP names the local address" });
        return;
    }
    Media.SendStun(Request, ServerAddress);
    Trace(true,
          "STUN Binding request "
              + HexText(std::string_view(reinterpret_cast<const char*>(Id.data()), Id.size())));
    // RFC 5389 §7.2.1: RTO, then doubled for each retransmission; after the last one,
    // Rm times the first RTO.
    const int Next
        = Count + 1 < SendCount ? StunSendTimesMs[static_cast<size_t>(Count) + 1] : GiveUpAfterMs;
    Host.PostAfter(std::chrono::milliseconds(Next - StunSendTimesMs[static_cast<size_t>(Count)]),
                   [Alive = std::weak_ptr<int>(Life), this, Count] {
                       if (Alive.lock())
                           SendRequest(Count + 1);
                   });
}

void TStunBinding::Arrived(const std::string& Datagram, const sockaddr_storage& From)
{
    if (Ended || !SameEndpoint(From, ServerAddress))
        return;
    const TStunAnswer Answer = ReadStunBindingAnswer(Datagram, Id);
    switch (Answer.Status) {
    case TStunStatus::NotOurs:
        return;
    case TStunStatus::Mapped:
        if (Answer.Family != ServerAddress.ss_family) {
            Trace(false, "STUN Binding success, mapped address of another family");
            End({ false,
                  {},
                  0,
                  "the STUN server " + ServerText
                      + " gave an address of another family; the SDP names the local address" });
            return;
        }
        Trace(false,
              "STUN Binding success, mapped address "
                  + EndpointOf(Answer.AddressText, Answer.Port));
        End({ true, Answer.AddressText, Answer.Port, {} });
        return;
    case TStunStatus::ErrorAnswer:
        Trace(false,
              "STUN Binding error " + std::to_string(Answer.ErrorCode) + " " + Answer.Reason);
        End({ false,
              {},
              0,
              "the STUN server " + ServerText + " answered " + std::to_string(Answer.ErrorCode)
                  + (Answer.Reason.empty() ? "" : " " + Answer.Reason)
                  + "; the SDP names the local address" });
        return;
    case TStunStatus::Malformed:
        Trace(false, "STUN Binding answer, unusable: " + Answer.Reason);
        End({ false,
              {},
              0,
              "the STUN server " + ServerText + " sent an unusable answer (" + Answer.Reason
                  + "); the SDP names the local address" });
        return;
    }
}

void TStunBinding::End(TResult Result)
{
    std::function<void(const TResult&)> Report = std::move(Done);
    Stop();
    if (Report)
        Report(Result);
}

void TStunBinding::Trace(bool Sent, std::string Text)
{
    if (OnTrace)
        OnTrace({ Sent, std::chrono::system_clock::now(),
                  EndpointOf(Media.LocalAddress(), Media.LocalPort()), ServerText,
                  std::move(Text) });
}
