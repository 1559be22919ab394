// SIP over TCP and TLS (RFC 3261 §18, RFC 5922): one connection per server, opened
// without blocking the owner, messages framed by their Content-Length on the stream, and
// a lost connection or a refused certificate reported as a transport error.
#pragma once

#include "net/Resolver.h"
#include "sip/Transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// What TakeStreamMessage found at the front of a stream's buffer.
enum class TStreamFrame : uint8_t {
    Incomplete, // not a whole message yet: wait for more bytes
    Message, // one message taken out of the buffer
    Bad, // a head without a usable Content-Length, or one too long: the stream is lost
};

// The longest head or body that a stream may carry in one message.
inline constexpr size_t MaxStreamHead = 65536;
inline constexpr size_t MaxStreamBody = 65536;

// Takes the first message out of Buffer (RFC 3261 §18.3: over a stream, Content-Length
// says where the body ends, and a message without it cannot be framed). CR LF keep-alives
// between messages (RFC 5626 §3.5.1) are dropped. Head runs through the CR LF of the last
// header line; Body holds the Content-Length bytes after the blank line.
TStreamFrame TakeStreamMessage(std::string& Buffer, std::string& Head, std::string& Body);

// How a TLS connection checks its server (RFC 5922 §7.2): the name the certificate must
// carry (the domain of the URI, or its address), and the CA file to trust in place of
// the system's store.
struct TTlsSettings
{
    std::string ServerName;
    std::string CaFile;
};

struct TStreamControl;

// SIP over TCP or TLS: one connection to each address sent to, reused for every message
// to it and for the answers to the requests that arrive on it. A thread of its own
// connects, shakes hands, writes what was queued and frames what arrives; received
// messages and failures are handed over on the owner's thread as with UDP.
class TStreamTransport : public TSIPTransport
{
public:
    // Kind: TTransport::Tcp or TTransport::Tls.
    TStreamTransport(TTransport Kind, TOwnerWindow* Window, TTransportHandlers Handlers,
                     TTlsSettings Tls = {});
    ~TStreamTransport() override;
    TStreamTransport(const TStreamTransport&) = delete;
    TStreamTransport& operator=(const TStreamTransport&) = delete;

    // How long a connection (and its TLS handshake) may take before it counts as failed.
    static inline std::chrono::milliseconds ConnectTimeout { 10000 };

    // 0, or the error code (SocketErrorBase + errno) that kept the thread from starting.
    int Start();
    // The connection to To, opened when there is none: the socket is created and its
    // connection started at once, so its local address and port (that Via and Contact
    // name) are known before it is established. 0, or SocketErrorBase + errno when no
    // socket could be made. A connection that then fails is reported through Failed.
    int Connect(const TSocketAddress& To, std::string& LocalHost, uint16_t& LocalPort);
    // Queues Text for To's connection (opened when needed) and returns; the thread
    // writes it once the connection is up.
    int Send(std::string_view Text, const TSocketAddress& To) override;
    void Stop() override;
    bool Running() const override;
    std::shared_ptr<TThreadExit> ReceiverExit() const override { return LastExit; }
    TTransport Kind() const { return StreamKind; }

private:
    TTransport StreamKind;
    std::shared_ptr<TStreamControl> Control;
    std::thread Thread;
    std::shared_ptr<TThreadExit> LastExit;

    static void ThreadEntry(std::shared_ptr<TStreamControl> Control);
};
