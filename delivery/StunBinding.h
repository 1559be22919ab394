// The public address and port of a call's RTP socket, asked of a STUN server (RFC 5389
// Binding over UDP) before the offer names them: behind a NAT, the callee's media then
// comes to the NAT's mapping of our RTP port rather than to an address it cannot reach.
#pragma once

#include "delivery/Delivery.h"
#include "net/Address.h"
#include "net/Stun.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The STUN port when none is given (RFC 5389 §9).
inline constexpr uint16_t DefaultStunPort = 3478;

// Reads "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT" (port 1 to 65535). False, with
// Why set (English, one phrase), when Text is not one of these.
bool ReadStunServer(std::string_view Text, std::string& Host, uint16_t& Port, std::string& Why);

// One Binding transaction on a call's RTP socket, run on the delivery host's thread: the
// server is located by the resolver (never on the host's time), the request sent from the
// RTP port and repeated on RFC 5389 §7.2.1's schedule with RTO 500 ms, Rc 4 and Rm 8 (the
// section lets a client set them; the RFC's defaults would hold a call up for 39.5 s),
// so that a silent server costs at most StunGiveUpAfter. Only an answer from the server's
// address, to our transaction id, counts; everything else that arrives is ignored.
class TStunBinding
{
public:
    static constexpr int SendCount = 4;
    static constexpr int GiveUpAfterMs = 7500;

    struct TResult
    {
        bool Mapped = false;
        std::string Address; // the mapped address, without brackets, when Mapped
        uint16_t Port = 0;
        // English, for the outcome's detail: what the server said, or why the local
        // address stays ("the STUN server 192.0.2.1:3478 did not answer ...").
        std::string Note;
    };

    // Server: "HOST[:PORT]" as ReadStunServer reads it. Media must outlive this object,
    // or Stop must have been called before it goes.
    TStunBinding(TDeliveryHost& NewHost, TMediaCall& NewMedia, std::string NewServer);
    ~TStunBinding();
    TStunBinding(const TStunBinding&) = delete;
    TStunBinding& operator=(const TStunBinding&) = delete;

    // Each request sent and each answer read, in the form of the SIP trace.
    std::function<void(const TTraceRecord&)> OnTrace;

    // Done runs once on the host's thread, from posted work, unless Stop comes first.
    void Start(std::function<void(const TResult&)> NewDone);
    // No more sending, and Done never runs; Media is no longer touched. Safe from Done.
    void Stop();
    // Started, and neither answered, given up nor stopped.
    bool Pending() const { return Started && !Ended; }

private:
    // Error when the server could not be located (Address then invalid).
    void Located(const std::string& Error, const TSocketAddress& Address);
    void SendRequest(int Count);
    void Arrived(const std::string& Datagram, const TSocketAddress& From);
    void End(TResult Result);
    void Trace(bool Sent, std::string Text);

    TDeliveryHost& Host;
    TMediaCall& Media;
    const std::string Server;
    std::function<void(const TResult&)> Done;
    // Work posted by the resolver, the receive loop and the timers checks this first.
    std::shared_ptr<int> Life = std::make_shared<int>(0);
    uint64_t LookupId = 0;
    TSocketAddress ServerAddress;
    TStunTransactionId Id {};
    std::string Request;
    bool Started = false;
    bool Ended = false;
};
