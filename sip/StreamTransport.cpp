#include "sip/StreamTransport.h"

#include "sip/Message.h"
#include "sip/SIP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

TStreamFrame TakeStreamMessage(std::string& Buffer, std::string& Head, std::string& Body)
{
    // Keep-alives: CR LF pairs before a message (RFC 5626 §3.5.1).
    const size_t Start = Buffer.find_first_not_of("\r\n");
    if (Start == std::string::npos) {
        Buffer.clear();
        return TStreamFrame::Incomplete;
    }
    if (Start > 0)
        Buffer.erase(0, Start);
    const size_t Blank = Buffer.find("\r\n\r\n");
    if (Blank == std::string::npos)
        return Buffer.size() > MaxStreamHead ? TStreamFrame::Bad : TStreamFrame::Incomplete;
    if (Blank + 4 > MaxStreamHead)
        return TStreamFrame::Bad;
    const std::string_view HeadText = std::string_view(Buffer).substr(0, Blank + 2);
    // RFC 3261 §18.3: over a stream the Content-Length is mandatory; a head that has
    // none, or one that is no number, leaves no way to find the next message.
    const std::string LengthText = HeaderValue(HeadText, "Content-Length");
    if (LengthText.empty() || LengthText.size() > 6
        || LengthText.find_first_not_of("0123456789") != std::string::npos)
        return TStreamFrame::Bad;
    const size_t Length = std::stoul(LengthText);
    if (Length > MaxStreamBody)
        return TStreamFrame::Bad;
    if (Buffer.size() < Blank + 4 + Length)
        return TStreamFrame::Incomplete;
    Head.assign(HeadText);
    Body.assign(Buffer, Blank + 4, Length);
    Buffer.erase(0, Blank + 4 + Length);
    return TStreamFrame::Message;
}

namespace {

using TClock = std::chrono::steady_clock;

// One connection and where it stands.
struct TConnection
{
    enum TPhase : uint8_t { Connecting, Handshaking, Open, Failed };
    int Fd = -1;
    TSocketAddress Peer {};
    std::string LocalHost;
    uint16_t LocalPort = 0;
    TPhase Phase = Connecting;
    SSL* Ssl = nullptr;
    // TLS wants the socket writable before it can go on (a handshake or a write).
    bool WantWrite = false;
    TClock::time_point Deadline {};
    std::string Out; // queued by the owner, not yet written
    std::string In; // received, not yet framed
    TTransportError Failure;

    TConnection() = default;
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    ~TConnection()
    {
        if (Ssl)
            SSL_free(Ssl);
        if (Fd != -1)
            ::close(Fd);
    }
};

// The text of OpenSSL's last error, or Otherwise when it recorded none.
std::string OpenSslError(const char* Otherwise)
{
    const unsigned long Code = ERR_get_error();
    ERR_clear_error();
    if (Code == 0)
        return Otherwise;
    char Text[256];
    ERR_error_string_n(Code, Text, sizeof Text);
    const char* Reason = ERR_reason_error_string(Code);
    return Reason ? Reason : Text;
}

// SIGPIPE held back for the scope: a write to a connection the server has reset fails
// with EPIPE instead (OpenSSL writes with write(2), which has no MSG_NOSIGNAL). A SIGPIPE
// raised meanwhile is taken off this thread before the mask is restored.
class TNoSigPipe
{
public:
    TNoSigPipe()
    {
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        sigset_t Pending;
        sigpending(&Pending);
        WasPending = sigismember(&Pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &Pipe, &Saved);
    }
    ~TNoSigPipe()
    {
        sigset_t Pending;
        sigpending(&Pending);
        if (!WasPending && sigismember(&Pending, SIGPIPE) == 1) {
            const timespec Now {};
            sigtimedwait(&Pipe, nullptr, &Now);
        }
        pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
    }
    TNoSigPipe(const TNoSigPipe&) = delete;
    TNoSigPipe& operator=(const TNoSigPipe&) = delete;

private:
    sigset_t Pipe {};
    sigset_t Saved {};
    bool WasPending = false;
};

bool IsAddressLiteral(const std::string& Name)
{
    in6_addr Any {};
    return ::inet_pton(AF_INET, Name.c_str(), &Any) == 1
        || ::inet_pton(AF_INET6, Name.c_str(), &Any) == 1;
}

} // namespace

// What the stream thread and its transport share besides what UDP's does: the
// connections, guarded by Lock, and the TLS context.
struct TStreamControl : TReceiverBlock
{
    TTransport Kind = TTransport::Tcp;
    TTlsSettings Tls;
    SSL_CTX* Context = nullptr;
    // Why no TLS connection can be made (a CA file that cannot be read); empty when one can.
    std::string ContextError;
    std::vector<std::unique_ptr<TConnection>> Connections;

    TStreamControl() = default;
    TStreamControl(const TStreamControl&) = delete;
    TStreamControl& operator=(const TStreamControl&) = delete;
    ~TStreamControl()
    {
        Connections.clear();
        if (Context)
            SSL_CTX_free(Context);
    }

    // Under Lock: the connection to To, or null.
    TConnection* Find(const TSocketAddress& To)
    {
        for (const auto& Each : Connections)
            if (Each->Phase != TConnection::Failed && Each->Peer == To)
                return Each.get();
        return nullptr;
    }

    // Under Lock: a new connection to To, its connect started (or failed at once).
    TConnection* Open(const TSocketAddress& To, int& Error);
    // Runs Use under Lock on the connection to To, opened when there is none, then wakes
    // the thread. 0, or SocketErrorBase + errno when no socket could be made.
    template <typename F> int WithConnection(const TSocketAddress& To, F Use)
    {
        {
            std::lock_guard Guard(Lock);
            TConnection* Each = Find(To);
            int Error = 0;
            if (!Each)
                Each = Open(To, Error);
            if (!Each)
                return Error;
            Use(*Each);
        }
        Wake();
        return 0;
    }

    // Under Lock, on the stream thread: moves Each on after poll said Events.
    void Advance(TConnection& Each, short Events, std::vector<TReceivedMessage>& Received);
    void StartHandshake(TConnection& Each);
    void Handshake(TConnection& Each);
    void ReadFrom(TConnection& Each, std::vector<TReceivedMessage>& Received);
    void WriteTo(TConnection& Each);
    void Fail(TConnection& Each, int Error, std::string Reason = {});
};

TConnection* TStreamControl::Open(const TSocketAddress& To, int& Error)
{
    auto Each = std::make_unique<TConnection>();
    Each->Peer = To;
    Each->Deadline = TClock::now() + TStreamTransport::ConnectTimeout;
    Each->Fd = ::socket(To.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Each->Fd == -1) {
        Error = LastSocketError();
        return nullptr;
    }
    int On = 1;
    ::setsockopt(Each->Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    // The kernel picks the local port when the connection starts, so Via and Contact
    // can name it before the connection is up.
    if (::connect(Each->Fd, To.Data(), To.Length()) == 0)
        Each->Phase = TConnection::Open;
    else if (errno != EINPROGRESS)
        Fail(*Each, errno);
    Each->LocalPort = BoundPort(Each->Fd);
    TSocketAddress Local;
    socklen_t Size = TSocketAddress::Capacity;
    if (::getsockname(Each->Fd, Local.Data(), &Size) == 0)
        Each->LocalHost = Local.HostText();
    if (Each->Phase == TConnection::Open && Kind == TTransport::Tls)
        StartHandshake(*Each);
    Connections.push_back(std::move(Each));
    return Connections.back().get();
}

void TStreamControl::Fail(TConnection& Each, int Error, std::string Reason)
{
    if (Each.Phase == TConnection::Failed)
        return;
    Each.Phase = TConnection::Failed;
    Each.Failure.Error = Error ? Error : ECONNRESET;
    Each.Failure.To = Each.Peer;
    Each.Failure.Transport = Kind;
    Each.Failure.Reason = std::move(Reason);
}

void TStreamControl::StartHandshake(TConnection& Each)
{
    if (!Context) {
        Fail(Each, EPROTO, ContextError);
        return;
    }
    Each.Phase = TConnection::Handshaking;
    Each.Deadline = TClock::now() + TStreamTransport::ConnectTimeout;
    Each.Ssl = SSL_new(Context);
    if (!Each.Ssl || SSL_set_fd(Each.Ssl, Each.Fd) != 1) {
        Fail(Each, EPROTO, "TLS: " + OpenSslError("cannot start a TLS session"));
        return;
    }
    SSL_set_mode(Each.Ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // RFC 5922 §7.2: the certificate must name the domain we asked for (SNI tells the
    // server which one, RFC 6066 §3); an address is matched against the address.
    const std::string& Name = Tls.ServerName;
    if (IsAddressLiteral(Name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Each.Ssl), Name.c_str());
    } else {
        SSL_set_tlsext_host_name(Each.Ssl, Name.c_str());
        SSL_set_hostflags(Each.Ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(Each.Ssl, Name.c_str());
    }
    SSL_set_verify(Each.Ssl, SSL_VERIFY_PEER, nullptr);
    Handshake(Each);
}

void TStreamControl::Handshake(TConnection& Each)
{
    ERR_clear_error();
    const int Result = SSL_connect(Each.Ssl);
    if (Result == 1) {
        Each.Phase = TConnection::Open;
        Each.WantWrite = false;
        return;
    }
    const int Why = SSL_get_error(Each.Ssl, Result);
    if (Why == SSL_ERROR_WANT_READ || Why == SSL_ERROR_WANT_WRITE) {
        Each.WantWrite = Why == SSL_ERROR_WANT_WRITE;
        return;
    }
    std::string Reason;
    const long Verify = SSL_get_verify_result(Each.Ssl);
    if (Verify != X509_V_OK)
        Reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(Verify);
    else if (Why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        Reason = "the server closed the connection during the handshake";
    else
        Reason = OpenSslError("handshake failed");
    Fail(Each, EPROTO, "TLS handshake failed: " + Reason);
}

void TStreamControl::ReadFrom(TConnection& Each, std::vector<TReceivedMessage>& Received)
{
    char Data[16384];
    for (;;) {
        ssize_t Got = 0;
        if (Each.Ssl) {
            ERR_clear_error();
            const int Result = SSL_read(Each.Ssl, Data, sizeof Data);
            if (Result <= 0) {
                const int Why = SSL_get_error(Each.Ssl, Result);
                if (Why == SSL_ERROR_WANT_READ)
                    break;
                if (Why == SSL_ERROR_WANT_WRITE) {
                    Each.WantWrite = true;
                    break;
                }
                if (Why == SSL_ERROR_ZERO_RETURN)
                    Fail(Each, ECONNRESET, "the server closed the TLS connection");
                else
                    Fail(Each, ECONNRESET, "TLS: " + OpenSslError("connection lost"));
                return;
            }
            Got = Result;
        } else {
            Got = ::recv(Each.Fd, Data, sizeof Data, MSG_DONTWAIT);
            if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            if (Got <= 0) {
                Fail(Each, Got == 0 ? ECONNRESET : errno);
                return;
            }
        }
        Each.In.append(Data, static_cast<size_t>(Got));
        for (;;) {
            TReceivedMessage Message;
            const TStreamFrame Frame = TakeStreamMessage(Each.In, Message.Head, Message.Body);
            if (Frame == TStreamFrame::Incomplete)
                break;
            if (Frame == TStreamFrame::Bad) {
                Fail(Each, EPROTO, "a message without a valid Content-Length on the stream");
                return;
            }
            Message.Peer = Each.Peer;
            Message.Transport = Kind;
            Received.push_back(std::move(Message));
        }
    }
}

void TStreamControl::WriteTo(TConnection& Each)
{
    while (!Each.Out.empty()) {
        ssize_t Put = 0;
        if (Each.Ssl) {
            ERR_clear_error();
            const int Result
                = SSL_write(Each.Ssl, Each.Out.data(), static_cast<int>(Each.Out.size()));
            if (Result <= 0) {
                const int Why = SSL_get_error(Each.Ssl, Result);
                if (Why == SSL_ERROR_WANT_WRITE || Why == SSL_ERROR_WANT_READ) {
                    Each.WantWrite = Why == SSL_ERROR_WANT_WRITE;
                    return;
                }
                Fail(Each, ECONNRESET, "TLS: " + OpenSslError("connection lost"));
                return;
            }
            Put = Result;
        } else {
            Put = ::send(Each.Fd, Each.Out.data(), Each.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (Put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (Put < 0) {
                Fail(Each, errno);
                return;
            }
        }
        Each.Out.erase(0, static_cast<size_t>(Put));
    }
    Each.WantWrite = false;
}

void TStreamControl::Advance(TConnection& Each, short Events,
                             std::vector<TReceivedMessage>& Received)
{
    if (Each.Phase == TConnection::Connecting) {
        if (!(Events & (POLLOUT | POLLERR | POLLHUP))) {
            if (TClock::now() >= Each.Deadline)
                Fail(Each, ETIMEDOUT);
            return;
        }
        int Error = 0;
        socklen_t Size = sizeof Error;
        ::getsockopt(Each.Fd, SOL_SOCKET, SO_ERROR, &Error, &Size);
        if (Error != 0) {
            Fail(Each, Error);
            return;
        }
        Each.Phase = TConnection::Open;
        if (Kind == TTransport::Tls) {
            StartHandshake(Each);
            return;
        }
    }
    if (Each.Phase == TConnection::Handshaking) {
        if (Events & (POLLIN | POLLOUT | POLLERR | POLLHUP))
            Handshake(Each);
        else if (TClock::now() >= Each.Deadline)
            Fail(Each, ETIMEDOUT, "TLS handshake failed: the server did not answer in time");
        if (Each.Phase != TConnection::Open)
            return;
        Events = POLLIN | POLLOUT;
    }
    if (Each.Phase != TConnection::Open)
        return;
    if (Events & (POLLIN | POLLERR | POLLHUP))
        ReadFrom(Each, Received);
    if (Each.Phase == TConnection::Open)
        WriteTo(Each);
}

TStreamTransport::TStreamTransport(TTransport Kind, TOwnerWindow* Window,
                                   TTransportHandlers Handlers, TTlsSettings Tls)
    : StreamKind(Kind)
    , Control(std::make_shared<TStreamControl>())
{
    Control->Kind = Kind;
    Control->Window = Window;
    Control->Handlers = std::move(Handlers);
    Control->Tls = std::move(Tls);
}

TStreamTransport::~TStreamTransport()
{
    TStreamTransport::Stop();
}

int TStreamTransport::Start()
{
    if (StreamKind == TTransport::Tls) {
        // TLS 1.2 or later, the server's certificate checked against the system's CA
        // store or the one file asked for (RFC 5922 §7).
        Control->Context = SSL_CTX_new(TLS_client_method());
        if (!Control->Context) {
            Control->ContextError = "TLS: " + OpenSslError("no TLS context");
        } else {
            SSL_CTX_set_min_proto_version(Control->Context, TLS1_2_VERSION);
            SSL_CTX_set_verify(Control->Context, SSL_VERIFY_PEER, nullptr);
            const std::string& CaFile = Control->Tls.CaFile;
            const int Loaded = CaFile.empty()
                ? SSL_CTX_set_default_verify_paths(Control->Context)
                : SSL_CTX_load_verify_locations(Control->Context, CaFile.c_str(), nullptr);
            if (Loaded != 1) {
                Control->ContextError = CaFile.empty()
                    ? "TLS: cannot read the system's CA store: " + OpenSslError("unknown error")
                    : "TLS: cannot read the CA file " + CaFile + ": "
                        + OpenSslError("no certificate in it");
                SSL_CTX_free(Control->Context);
                Control->Context = nullptr;
            }
        }
    }
    return Control->StartThread(Thread, [Block = Control] { ThreadEntry(Block); });
}

bool TStreamTransport::Running() const
{
    return Control != nullptr;
}

int TStreamTransport::Connect(const TSocketAddress& To, std::string& LocalHost, uint16_t& LocalPort)
{
    if (!Control)
        return ecNotOpen;
    return Control->WithConnection(To, [&](const TConnection& Each) {
        LocalHost = Each.LocalHost;
        LocalPort = Each.LocalPort;
    });
}

int TStreamTransport::Send(std::string_view Text, const TSocketAddress& To)
{
    if (!Control)
        return ecNotOpen;
    return Control->WithConnection(To, [&](TConnection& Each) {
        Each.Out.append(Text);
        // On an established connection the message leaves now, as a datagram would:
        // a client that closes right after sending still has it sent.
        if (Each.Phase == TConnection::Open && !Each.WantWrite) {
            TNoSigPipe Scope;
            Control->WriteTo(Each);
        }
    });
}

void TStreamTransport::ThreadEntry(std::shared_ptr<TStreamControl> Control)
{
    // A write to a connection the server has reset fails with EPIPE instead of raising
    // SIGPIPE (OpenSSL writes with write(2), which has no MSG_NOSIGNAL).
    const TNoSigPipe Scope;
    try {
        std::vector<pollfd> Waits;
        std::vector<TReceivedMessage> Received;
        std::vector<TTransportError> Failures;
        for (;;) {
            int Timeout = -1;
            {
                std::lock_guard Guard(Control->Lock);
                if (Control->Stopped)
                    break;
                Waits.assign(1, pollfd { Control->WakeFd, POLLIN, 0 });
                const TClock::time_point Now = TClock::now();
                for (const auto& Each : Control->Connections) {
                    short Events = POLLIN;
                    if (Each->Phase == TConnection::Connecting || Each->WantWrite
                        || (Each->Phase == TConnection::Open && !Each->Out.empty()))
                        Events
                            = Each->Phase == TConnection::Connecting ? POLLOUT : POLLIN | POLLOUT;
                    if (Each->Phase == TConnection::Failed)
                        Timeout = 0;
                    if (Each->Phase == TConnection::Connecting
                        || Each->Phase == TConnection::Handshaking) {
                        const auto Left
                            = std::chrono::ceil<std::chrono::milliseconds>(Each->Deadline - Now)
                                  .count();
                        const int Wait = static_cast<int>(std::clamp<long long>(Left, 0, 60000));
                        Timeout = Timeout < 0 ? Wait : std::min(Timeout, Wait);
                    }
                    Waits.push_back({ Each->Fd, Events, 0 });
                }
            }
            const int Ready = ::poll(Waits.data(), Waits.size(), Timeout);
            if (Ready < 0 && errno != EINTR)
                break;
            {
                std::lock_guard Guard(Control->Lock);
                if (Control->Stopped)
                    break;
                if (Waits[0].revents & POLLIN) {
                    uint64_t Count = 0;
                    [[maybe_unused]] ssize_t Read = ::read(Control->WakeFd, &Count, sizeof Count);
                }
                // The list may have grown since poll: a connection poll did not watch
                // is still looked at (it may have bytes queued).
                for (auto& Each : Control->Connections) {
                    short Events = 0;
                    for (size_t At = 1; At < Waits.size(); ++At)
                        if (Waits[At].fd == Each->Fd)
                            Events = Ready > 0 ? Waits[At].revents : 0;
                    Control->Advance(*Each, Events, Received);
                }
                for (auto& Each : Control->Connections)
                    if (Each->Phase == TConnection::Failed)
                        Failures.push_back(Each->Failure);
                std::erase_if(Control->Connections,
                              [](const auto& Each) { return Each->Phase == TConnection::Failed; });
            }
            if (!Control->Window) {
                Received.clear();
                Failures.clear();
                continue;
            }
            for (TReceivedMessage& Message : Received)
                TReceiverBlock::HandOver(Control, std::move(Message));
            Received.clear();
            for (const TTransportError& Failure : Failures)
                TReceiverBlock::HandOver(Control, Failure);
            Failures.clear();
        }
    } catch (...) {
        // The thread ends; nothing is left locked and the client is not touched.
    }
    // OpenSSL's state of this thread (its error queue, its random generators) goes now,
    // before the end is signalled: a thread that Stop leaves to finish alone would
    // otherwise free it only on its way out, possibly after the program has ended.
    OPENSSL_thread_stop();
    Control->Exit->Signal();
}

void TStreamTransport::Stop()
{
    if (!Control)
        return;
    LastExit = Control->StopThread(Thread, [this] { Control->Connections.clear(); });
    Control.reset();
}
