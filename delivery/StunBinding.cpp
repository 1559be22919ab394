/*
 * Learns the public mapping of a call's RTP port and hands one result to the callback given to
 * Start. Start parses the server text and asks the resolver for an address; Located installs the
 * STUN handler and begins the sends; an answer in Arrived or the last timer in SendRequest leads
 * to End. Work from the resolver, the receive loop and the timers is posted to the host, so the
 * members are used on one thread without a lock. Posted work holds a weak pointer to Life and does
 * nothing once Stop has reset it.
 */
#include "delivery/StunBinding.h"

#include "net/Resolver.h"
#include "net/UDP.h"

#include <arpa/inet.h>

#include <chrono>

// Host and Port are written only after the whole text has passed, so a refusal leaves them as they
// were and sets Why alone.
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
        // "[::1]:5000" gives the name "::1" and the rest ":5000"; "[::1]" leaves the rest empty,
        // which later means the default port.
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
        // Without this test "[::1]:" would pass as if no port had been typed and get the default
        // one.
        if (!Rest.empty() && PortText.empty()) {
            Why = "no port after the colon";
            return false;
        }
    } else {
        const size_t Colon = Text.find(':');
        if (Colon != std::string_view::npos) {
            // A second colon marks a bare IPv6 address; split at the first colon, "2001:db8::1"
            // would give the host "2001".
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
            // Value is tested before the next digit is added, so it stays at or below 655359 and
            // cannot overflow: "999999" is refused at its sixth digit. "65536" leaves the loop and
            // is caught by the range test below, as is "0".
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
    // The handler set on Media and the posted work hold this object's address, so they are cut off
    // before the members go.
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
        // Posted rather than called here, so that a bad server text reaches the callback the same
        // way as any other outcome, not from inside Start.
        Host.Post([Alive = std::weak_ptr<int>(Life), this, Why] {
            if (Alive.lock())
                Located("the STUN server \"" + Server + "\" is not HOST[:PORT]: " + Why, {});
        });
        return;
    }
    Lookup.Port = Port;
    Lookup.Allowed = TTransport::Udp;
    Lookup.AddressOnly = true;
    // The server must be of the RTP socket's own family.
    TSocketAddress Own;
    socklen_t Length = TSocketAddress::Capacity;
    // When getsockname fails, the lookup falls back to IPv4.
    Lookup.Family = ::getsockname(Media.Sender.Socket, Own.Data(), &Length) == 0 && Own.IsV6()
        ? AF_INET6
        : AF_INET;
    Lookup.DeadlineMs = GiveUpAfterMs;
    // The resolver's thread only queues the result for the host's.
    LookupId = TResolver::Shared().Locate(
        std::move(Lookup),
        [&Owner = Host, Alive = std::weak_ptr<int>(Life), this](TLocateResult Result) {
            // This hop goes through the captured host reference, as this object may be gone by
            // now; its members are touched only in the posted work, after the Life check.
            Owner.Post([Alive, this, Result = std::move(Result)] {
                if (!Alive.lock())
                    return;
                // The lookup is over, so a later Stop has nothing to cancel.
                LookupId = 0;
                if (!Result.Ok() || Result.Targets.empty())
                    Located("the STUN server " + Server + " could not be located ("
                                + (Result.Ok() ? "no address" : Result.Error) + ")",
                            {});
                else
                    Located({}, Result.Targets.front().Endpoint());
            });
        });
}

// May be called again: the second call finds Ended set and Life empty and returns at once. End
// relies on it too, so the callback may call Stop.
void TStunBinding::Stop()
{
    if (Ended && !Life)
        return;
    Ended = true;
    // Reset first, so that work already queued on the host finds its weak pointer expired.
    Life.reset();
    if (LookupId != 0) {
        TResolver::Shared().Cancel(LookupId);
        LookupId = 0;
    }
    // OnStun takes the lock under which the handler runs, so after this call the receive loop is
    // no longer inside it. Before Start there is no handler of ours to remove.
    if (Started)
        Media.OnStun({});
    Done = nullptr;
}

void TStunBinding::Located(const std::string& Error, const TSocketAddress& Address)
{
    if (Ended)
        return;
    // The invalid address is what marks a failed lookup; Error only supplies the text.
    if (!Address.Valid()) {
        End({ false, {}, 0, Error + "; the SDP names the local address" });
        return;
    }
    ServerAddress = Address;
    // One id and one composed request serve all the sends, so an answer to an earlier copy still
    // counts after a later one has gone out.
    Id = NewStunTransactionId();
    Request = ComposeStunBindingRequest(Id, "Tonecast");
    // Read on the receive loop's thread: only a copy goes over to the host's.
    Media.OnStun([&Owner = Host, Alive = std::weak_ptr<int>(Life),
                  this](std::string_view Datagram, const TSocketAddress& From) {
        Owner.Post([Alive, this, Bytes = std::string(Datagram), From] {
            if (Alive.lock())
                Arrived(Bytes, From);
        });
    });
    // Sent only once the handler is in place, or a quick answer would be dropped.
    SendRequest(0);
}

// Count is the number of requests already sent. The call with Count equal to SendCount sends
// nothing: it comes when the last wait has run out, and gives up.
void TStunBinding::SendRequest(int Count)
{
    if (Ended)
        return;
    if (Count == SendCount) {
        End({ false,
              {},
              0,
              "the STUN server " + ServerAddress.Text() + " did not answer "
                  + std::to_string(SendCount)
                  + " Binding requests; the SDP names the local address" });
        return;
    }
    // The result is not looked at: a failed send is treated like a lost packet, and the next timer
    // repeats it.
    Media.SendStun(Request, ServerAddress);
    Trace(true,
          "STUN Binding request "
              + HexText(std::string_view(reinterpret_cast<const char*>(Id.data()), Id.size())));
    // RFC 5389 §7.2.1: RTO, then doubled for each retransmission; after the last one,
    // Rm times the first RTO.
    const int Next
        = Count + 1 < SendCount ? StunSendTimesMs[static_cast<size_t>(Count) + 1] : GiveUpAfterMs;
    // The table holds times counted from the first send, so the wait is a difference. With sends
    // at 0, 500, 1500 and 3500 ms, the last wait is 7500 - 3500 = 4000 ms.
    Host.PostAfter(std::chrono::milliseconds(Next - StunSendTimesMs[static_cast<size_t>(Count)]),
                   [Alive = std::weak_ptr<int>(Life), this, Count] {
                       if (Alive.lock())
                           SendRequest(Count + 1);
                   });
}

void TStunBinding::Arrived(const std::string& Datagram, const TSocketAddress& From)
{
    if (Ended || !(From == ServerAddress))
        return;
    const TStunAnswer Answer = ReadStunBindingAnswer(Datagram, Id);
    switch (Answer.Status) {
    // The transaction stays open and its timers run on, so a stray datagram cannot end it.
    case TStunStatus::NotOurs:
        return;
    case TStunStatus::Mapped:
        // An address of the other family could not stand in for the RTP socket's own, so it ends
        // the attempt as a failure.
        if (Answer.Family != ServerAddress.Family()) {
            Trace(false, "STUN Binding success, mapped address of another family");
            End({ false,
                  {},
                  0,
                  "the STUN server " + ServerAddress.Text()
                      + " gave an address of another family; the SDP names the local address" });
            return;
        }
        // Traced before End, here and in the other cases, since the callback End runs may destroy
        // this object.
        Trace(false,
              "STUN Binding success, mapped address "
                  + HostPortText(Answer.AddressText, Answer.Port));
        End({ true, Answer.AddressText, Answer.Port, {} });
        return;
    case TStunStatus::ErrorAnswer:
        Trace(false,
              "STUN Binding error " + std::to_string(Answer.ErrorCode) + " " + Answer.Reason);
        End({ false,
              {},
              0,
              "the STUN server " + ServerAddress.Text() + " answered "
                  + std::to_string(Answer.ErrorCode)
                  + (Answer.Reason.empty() ? "" : " " + Answer.Reason)
                  + "; the SDP names the local address" });
        return;
    case TStunStatus::Malformed:
        Trace(false, "STUN Binding answer, unusable: " + Answer.Reason);
        End({ false,
              {},
              0,
              "the STUN server " + ServerAddress.Text() + " sent an unusable answer ("
                  + Answer.Reason + "); the SDP names the local address" });
        return;
    }
}

void TStunBinding::End(TResult Result)
{
    // Stop clears Done, so the callback is moved out first. It runs last and from a local, and no
    // member is used after it, so it may destroy this object.
    std::function<void(const TResult&)> Report = std::move(Done);
    Stop();
    if (Report)
        Report(Result);
}

void TStunBinding::Trace(bool Sent, std::string Text)
{
    if (OnTrace)
        OnTrace({ Sent, std::chrono::system_clock::now(),
                  HostPortText(Media.LocalAddress(), Media.LocalPort()), ServerAddress.Text(),
                  std::move(Text) });
}
