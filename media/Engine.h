// One media engine for all the calls of a process: a single pacing thread sends every
// call's frames from one list of deadlines, and a single receive loop reads every call's
// RTP and RTCP sockets. Neither grows with the number of calls.
#pragma once

#include "media/Dtmf.h"
#include "media/Evidence.h"
#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/RTP.h"
#include "media/Receiver.h"
#include "media/Sdp.h"
#include "media/Sound.h"
#include "media/Srtp.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TMediaCall;

class TMediaEngine
{
public:
    // Each call's first frame waits for the next multiple of this on the monotonic clock,
    // and its frames follow every 30 ms: all the deadlines lie on one grid, and a single
    // wake-up sends the frames of every call due at a point of it. With many calls the
    // thread wakes at most once per grid step; no frame ever leaves before its deadline.
    static constexpr int64_t DefaultGrid = 1'000'000; // ns

    // Starts the pacing thread and the receive loop. Throws std::system_error when the
    // kernel refuses them.
    explicit TMediaEngine(int64_t Grid = DefaultGrid);
    // Every call must have gone first.
    ~TMediaEngine();
    TMediaEngine(const TMediaEngine&) = delete;
    TMediaEngine& operator=(const TMediaEngine&) = delete;

    // The process's engine, started at first use and kept until the process ends.
    static TMediaEngine& Process();

    TMediaReceiver& Receiver() { return Loop; }

    // For benchmarks: the pacing thread's CPU time, timed waits and frames.
    double PacingCpuSeconds() { return ThreadCpuSeconds(Pacing); }
    std::atomic<uint64_t> Wakeups { 0 };
    std::atomic<uint64_t> FramesSent { 0 };

private:
    friend class TMediaCall;

    // A playout the pacing thread runs: owned by its call.
    struct TJob
    {
        TMediaCall* Call = nullptr;
        int64_t Start = 0;
        int64_t Deadline = 0;
        bool Queued = false; // in the deadline list
        bool Busy = false; // its frame is being sent, outside the lock
    };

    void Schedule(TJob& Job);
    // Once it returns, the pacing thread neither holds Job nor runs its handlers.
    void Cancel(TJob& Job);
    void Run();

    const int64_t GridNanoseconds;
    std::mutex Lock;
    std::condition_variable Changed; // the list changed, or a job left the pacing thread
    std::set<std::pair<int64_t, TJob*>> Deadlines;
    bool Ending = false;
    TMediaReceiver Loop;
    std::thread Pacing;
};

// The media of one call: its RTP/RTCP pair, bound when the call is set up and kept until it
// ends, so that no other socket can take it; its stream and reports towards the answer;
// what comes back (reports, the callee's RTP, keys); and its playout, run by the engine.
// Its methods are called from the owner's thread; the handlers run on the engine's.
class TMediaCall
{
public:
    // Binds Port and Port + 1 (a free even/odd pair for 0) now and starts reading them.
    // Throws EAbort, the socket's error in ErrorCode(), when the pair cannot be bound.
    TMediaCall(TMediaEngine& Engine, uint16_t Port);
    // Cancels the playout (its handlers never run again once this has returned) and
    // closes the pair. Never from one of its own handlers.
    ~TMediaCall();
    TMediaCall(const TMediaCall&) = delete;
    TMediaCall& operator=(const TMediaCall&) = delete;

    uint16_t LocalPort() const { return Sender.LocalPort; }
    const std::string& LocalAddress() const { return Sender.LocalAddress; }
    int32_t ErrorCode() const { return Reporter.ErrorCode; }

    // Sets the stream up towards the answer's address and ports, in PayloadType (8 or 0),
    // and reads its key presses in the answer's telephone-event type. An answer of the
    // other IP version than the pair's moves the pair to it, on the same ports. With Srtp, every
    // packet both ways is SRTP and SRTCP (RFC 3711): ours protected with Srtp->Send, the
    // callee's checked with Srtp->Receive and dropped when they fail; without, RTP in
    // clear. Throws EAbort for a socket, std::runtime_error for keys libsrtp2 refuses.
    void Start(const std::string& UserId, const TSdpAnswer& Answer, uint8_t PayloadType,
               const TSrtpKeys* Srtp = nullptr);
    // The stream set up by the last Start is SRTP.
    bool Encrypted() const { return Outbound != nullptr; }
    // The first packet of the stream, without payload (before the playout only).
    int SendEmptyPacket();
    // The RTCP BYE (once the playout has ended, or before it began).
    void SendBye();

    struct THandlers
    {
        // On the pacing thread after each frame; must be quick.
        std::function<void(const TPlayoutCounts&)> Progress;
        // On the pacing thread once, when the plan is played or the playout stopped.
        std::function<void(const TPlayoutCounts&)> Ended;
        // On the receive loop's thread for each key counted.
        std::function<void(const TDtmfDigit&)> Digit;
    };
    // Plays Message by Plan from the next point of the engine's grid; the call keeps
    // Message. A call has one playout: Play again replaces it, and once stopped (Stop, or
    // the stop key) the call plays no more.
    void Play(std::shared_ptr<const TSoundMessage> Message, const TPlayoutPlan& Plan,
              THandlers NewHandlers);
    // No frame goes out after the one being sent, if any; Ended follows at the frame's
    // next slot. Any thread may call it.
    void Stop() { Stopping = true; }
    // A key that stops the playout as soon as the receive loop reads it, without waiting
    // for the owner; 0 for none.
    std::atomic<char> StopDigit { 0 };

    TCallEvidence::TSnapshot Evidence() const { return Heard.Snapshot(); }
    std::vector<TDtmfDigit> Digits() const;

    // STUN (RFC 5389) on the RTP socket, before the stream starts: Request goes to To
    // from the RTP port, and each STUN message
    // that arrives there goes to Answer on the receive loop's thread instead of being
    // read as RTP. Returns the send's result (bytes sent, or -1).
    using TStunHandler = std::function<void(std::string_view Datagram, const TSocketAddress& From)>;
    int SendStun(std::string_view Request, const TSocketAddress& To);
    // Once it returns, the previous handler is not running and never runs again; an
    // empty one drops STUN messages from then on.
    void OnStun(TStunHandler Answer);

    TRTPClient Sender;
    TRTCPClient Reporter { Sender };

private:
    friend class TMediaEngine;

    // Runs on the pacing thread: sends the frame whose slot has come. False once the
    // playout is over.
    bool PaceFrame();
    void RtpArrived(std::string_view Datagram, const TSocketAddress& From);
    // Makes the pair non-blocking and reads it on the engine's receive loop.
    void Watch();
    void RtcpArrived(std::string_view Datagram, int64_t Monotonic);
    // With SRTP, Datagram checked and decrypted into Clear (KeysLock held); false when it
    // fails. Without, Datagram as it is.
    bool Unprotect(std::string_view& Datagram, bool Rtcp);

    TMediaEngine& Owner;
    TCallEvidence Heard;
    uint64_t RtpEntry = 0, RtcpEntry = 0;

    // The SRTP of the stream: ours used where our packets are sent (the pacing thread,
    // or the owner's before and after the playout), the callee's on the receive loop
    // under KeysLock.
    std::unique_ptr<TSrtpSession> Outbound;
    mutable std::mutex KeysLock;
    TTelephoneEventReader Keys;
    std::unique_ptr<TSrtpSession> Inbound;
    std::string Clear; // the callee's packet decrypted, on the receive loop

    std::mutex StunLock;
    TStunHandler StunAnswer;

    std::shared_ptr<const TSoundMessage> Played;
    std::unique_ptr<TPlayout> Playout;
    uint8_t Type = 8;
    THandlers Handlers;
    TMediaEngine::TJob Job;
    std::atomic<bool> Stopping { false };
};
