// Fuzz target over the receive path: framing of a datagram (any size up to 64 KB), the
// reading of headers in any letter case and in compact form, lists and challenge lists,
// then the dispatch of the framed message in a state chosen by the first byte, with a
// pending transaction for it to match (the state machine, digest challenges with qop and
// stale, dialogs and their route sets, far-end requests, incoming sessions), and the
// timers that the dispatch armed.
#include "sip/SIP.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// A client whose sends go nowhere, so that the dispatch runs without a socket.
struct TFuzzClient : TCustomSIPClient
{
    TFuzzClient()
        : TCustomSIPClient(nullptr, 1024)
    { }
    size_t Bytes = 0;
    void Transmit() override
    {
        Bytes += Output.size();
        Output.clear();
    }
};

constexpr TSIPState States[] = {
    ssIdle,      ssRegistering, ssRegistered,   ssInviting, ssAuthenticating,    ssTrying,
    ssRefused,   ssRinging,     ssCancelling,   ssNoAnswer, ssDeclined,          ssServerError,
    ssConnected, ssHangingUp,   ssRemoteHangUp, ssIncoming, ssIncomingCancelled,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const uint8_t Choice = Data[0];
    std::string_view Datagram(reinterpret_cast<const char*>(Data + 1), Size - 1);

    for (const char* Name : { "realm", "nonce", "opaque", "algorithm", "qop", "stale" })
        DigestParam(Name, Datagram);

    std::string Head, Body;
    if (!FrameMessage(Datagram, Head, Body))
        return 0;

    TFuzzClient Client;
    Client.DisplayName = "Alice";
    Client.AccountId = "alice";
    Client.UserPassword = (Choice & 0x08) ? "{0123456789abcdef0123456789abcdef}" : "secret";
    Client.DomainName = "example.net";
    Client.CallID = "fuzz@example.net";
    Client.ServerIP = "127.0.0.1";
    Client.RequestURI = "sip:bob@example.net";
    Client.ToValue = "<sip:bob@example.net>";
    Client.FromLine = "From: Alice <sip:alice@example.net>;tag=1\r\n";
    Client.BuildSdpOffer("192.0.2.1", 5004);
    Client.State = States[Choice % std::size(States)];
    Client.Transaction = (Choice & 0x20) ? trInvite : (Choice & 0x40) ? trUnregister : trRegister;
    Client.LastMethod = Client.Transaction == trInvite ? "INVITE" : "REGISTER";
    Client.Registration.Registered = Choice & 0x10;
    Client.AcceptCalls = Choice & 0x80;
    Client.Head = Head;
    Client.Body = Body;

    for (const char* Name : { "v", "Record-Route", "m", "WWW-Authenticate", "Proxy-Authenticate" })
        for (const std::string& Value : HeaderValues(Head, Name)) {
            for (const std::string& Item : SplitList(Value)) {
                std::string Host;
                uint16_t Port = 0;
                URIHostPort(Item, Host, Port);
            }
        }
    ChooseChallenge(HeaderValues(Head, "WWW-Authenticate"));

    // The transaction that a response may belong to, as the client would have it.
    static constexpr const char* Pending[] = { "INVITE", "REGISTER", "BYE", "CANCEL" };
    const char* Method = Pending[(Choice >> 1) % 4];
    auto Live = std::make_unique<TClientTransaction>(
        Method, Choice & 0x04 ? 2 : 1, "B", Client.RequestURI, "request", Client.ServerAddress,
        TSIPClock::time_point {});
    Live->Authorized = Choice & 0x01;
    Client.Transactions.push_back(std::move(Live));
    Client.CSeqCounter = 2;

    // Twice: the second time a session made by the first may take the message.
    for (int Round = 0; Round < 2; ++Round) {
        TMessage Message { 1024, 1, 0, 0 };
        try {
            Client.HandleWindowMessage(Message);
        } catch (const EAbort&) { }
    }
    // Whatever the dispatch armed fires: retransmissions, time-outs, the ring time.
    TCustomSIPClient::ClockSource
        = [] { return TSIPClock::time_point::max() - std::chrono::hours(1); };
    Client.RunTimers();
    TCustomSIPClient::ClockSource = TSIPClock::now;
    return 0;
}
