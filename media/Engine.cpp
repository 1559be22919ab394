/*
 * Sends the frames of many calls from one pacing thread and handles what comes back on their
 * sockets. Play puts a job in the engine's deadline set; Run takes out the due jobs, has PaceFrame
 * send a frame for each without holding the lock, and queues them again until PaceFrame returns
 * false. Datagrams reach RtpArrived and RtcpArrived from the receive loop, which share keys,
 * evidence and the inbound SRTP session under KeysLock. The engine's Lock guards the deadlines and
 * the job flags, StunLock the STUN handler. Stopping is the atomic flag by which the owner or a
 * stop key ends the pacing.
 */
#include "media/Engine.h"

#include "net/Stun.h"

#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr int64_t FrameNanoseconds = 30'000'000;

// The shared pacing thread must never block in a send: a full socket buffer fails the
// frame (EAGAIN), which is counted, instead of holding up every other call.
void NonBlocking(int Socket)
{
    const int Flags = ::fcntl(Socket, F_GETFL);
    if (Flags != -1)
        ::fcntl(Socket, F_SETFL, Flags | O_NONBLOCK);
}

} // namespace

// At least 1, because Schedule divides by it.
TMediaEngine::TMediaEngine(int64_t Grid)
    : GridNanoseconds(std::max<int64_t>(Grid, 1))
{
    Pacing = std::thread([this] { Run(); });
}

TMediaEngine::~TMediaEngine()
{
    {
        // Set under the lock, so that Run cannot miss it between testing Ending and starting to
        // wait.
        std::lock_guard Guard(Lock);
        Ending = true;
    }
    Changed.notify_all();
    Pacing.join();
}

TMediaEngine& TMediaEngine::Process()
{
    // Never destroyed: deliveries may still be ending while static objects go away.
    static TMediaEngine* const Shared = new TMediaEngine();
    return *Shared;
}

// With a grid of 1,000,000 ns, a call scheduled at 5,300,000 starts at 6,000,000. The job must not
// be queued already, which is why Play cancels it first.
void TMediaEngine::Schedule(TJob& Job)
{
    {
        std::lock_guard Guard(Lock);
        // The first frame waits for the next point of the grid (less than GridNanoseconds).
        Job.Start = (MonotonicNanoseconds() / GridNanoseconds + 1) * GridNanoseconds;
        Job.Deadline = Job.Start;
        Deadlines.emplace(Job.Deadline, &Job);
        Job.Queued = true;
    }
    // The new deadline may be earlier than the one the pacing thread is waiting for.
    Changed.notify_all();
}

void TMediaEngine::Cancel(TJob& Job)
{
    std::unique_lock Guard(Lock);
    // Waits out a frame being sent. Called from Progress or Ended it would wait for itself, since
    // the job stays Busy until the handler returns.
    Changed.wait(Guard, [&] { return !Job.Busy; });
    // Run clears Busy and may queue the job again under the same lock, so the list is checked
    // after the wait. The entry is found by its deadline, which therefore changes only while the
    // job is out of the set.
    if (Job.Queued) {
        Deadlines.erase({ Job.Deadline, &Job });
        Job.Queued = false;
    }
}

void TMediaEngine::Run()
{
    RequestRealtimePriority();
    // The default timer slack lets the kernel wake this thread up to 50 µs late to batch
    // wake-ups; the deadlines want the moment asked for.
    ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::vector<TJob*> Due;
    std::vector<bool> Going;
    std::unique_lock Guard(Lock);
    while (!Ending) {
        if (Deadlines.empty()) {
            Changed.wait(Guard);
            continue;
        }
        const int64_t Next = Deadlines.begin()->first;
        const int64_t Now = MonotonicNanoseconds();
        if (Next > Now) {
            // Any wake-up goes back to the top, so an earlier job, a cancelled one or the end of
            // the engine is seen before anything is sent.
            Changed.wait_for(Guard, std::chrono::nanoseconds(Next - Now));
            ++Wakeups;
            continue;
        }
        // Every frame due, in deadline order: the deadlines of all calls lie on one grid,
        // so one wake-up serves all the calls that share a grid point.
        Due.clear();
        while (!Deadlines.empty() && Deadlines.begin()->first <= Now) {
            TJob* Job = Deadlines.begin()->second;
            Deadlines.erase(Deadlines.begin());
            Job->Queued = false;
            // Marked before the lock is released: from here until Busy is cleared, Cancel holds
            // its caller back, so the job and its call stay alive.
            Job->Busy = true;
            Due.push_back(Job);
        }
        Guard.unlock();
        Going.assign(Due.size(), false);
        for (size_t i = 0; i < Due.size(); ++i)
            Going[i] = Due[i]->Call->PaceFrame();
        Guard.lock();
        for (size_t i = 0; i < Due.size(); ++i) {
            TJob* Job = Due[i];
            Job->Busy = false;
            if (!Going[i])
                continue;
            const size_t Paced = Job->Call->Playout->Counts.FramesPaced;
            // Counted from Start, not from now, so delays do not add up: with two frames paced the
            // next is due at Start + 60 ms. A deadline already past is served on the next pass.
            Job->Deadline = Job->Start + static_cast<int64_t>(Paced) * FrameNanoseconds;
            Deadlines.emplace(Job->Deadline, Job);
            Job->Queued = true;
        }
        Changed.notify_all(); // a canceller may be waiting for one of them
    }
}

TMediaCall::TMediaCall(TMediaEngine& Engine, uint16_t Port)
    : Sender(Port)
    , Owner(Engine)
{
    Job.Call = this;
    // Set before Watch, after which reports can arrive.
    Reporter.Evidence = &Heard;
    Reporter.BindPair();
    Watch();
}

void TMediaCall::Watch()
{
    NonBlocking(Sender.Socket);
    NonBlocking(Reporter.Socket);
    RtpEntry = Owner.Loop.Add(Sender.Socket,
                              [this](std::string_view Datagram, const TSocketAddress& From,
                                     int64_t) { RtpArrived(Datagram, From); });
    RtcpEntry = Owner.Loop.Add(Reporter.Socket,
                               [this](std::string_view Datagram, const TSocketAddress&,
                                      int64_t At) { RtcpArrived(Datagram, At); });
    if (RtpEntry == 0 || RtcpEntry == 0) {
        // Read before the Remove calls, which could change the last error.
        const int32_t Code = LastSocketError();
        Owner.Loop.Remove(RtpEntry);
        Owner.Loop.Remove(RtcpEntry);
        Reporter.RaiseError(Code);
    }
}

TMediaCall::~TMediaCall()
{
    Stopping = true;
    // Takes the job out of the list or waits for its frame, after which the pacing thread no
    // longer uses this object. The receive entries go next, as their callbacks hold its address
    // too.
    Owner.Cancel(Job);
    Owner.Loop.Remove(RtpEntry);
    Owner.Loop.Remove(RtcpEntry);
}

// Not for use during a playout: the pacing thread sends with Outbound and takes no lock for it.
void TMediaCall::Start(const std::string& UserId, const TSdpAnswer& Answer, uint8_t PayloadType,
                       const TSrtpKeys* Srtp)
{
    const int Version = TSocketAddress::FamilyOf(Answer.Address);
    if (Version != Sender.Family) {
        Owner.Loop.Remove(RtpEntry);
        Owner.Loop.Remove(RtcpEntry);
        // Cleared so that, should BindPair throw, the destructor does not remove entries that are
        // already gone.
        RtpEntry = RtcpEntry = 0;
        Sender.Family = Reporter.Family = Version;
        Reporter.BindPair();
        Watch();
    }
    // Nothing leaves under the previous stream's protection, nor in clear for this one.
    Sender.Protection = nullptr;
    // Sender holds only a plain pointer to this session, so it is cleared above before the session
    // is destroyed.
    Outbound.reset();
    std::unique_ptr<TSrtpSession> NewInbound;
    if (Srtp) {
        Outbound = std::make_unique<TSrtpSession>(Srtp->Suite, Srtp->Send,
                                                  TSrtpSession::TDirection::Send);
        NewInbound = std::make_unique<TSrtpSession>(Srtp->Suite, Srtp->Receive,
                                                    TSrtpSession::TDirection::Receive);
    }
    {
        // The new session is built before the lock is taken, which the receive loop needs for each
        // RTP or RTCP packet.
        std::lock_guard Guard(KeysLock);
        Inbound = std::move(NewInbound);
    }
    Sender.Protection = Outbound.get();
    Reporter.Start(UserId, Answer.Address, Answer.AudioPort, Answer.RtcpPort);
    Type = PayloadType;
    std::lock_guard Guard(KeysLock);
    Keys.PayloadType = Answer.TelephoneEventType;
}

int TMediaCall::SendEmptyPacket()
{
    return Reporter.SendEmptyPacket(Type);
}

void TMediaCall::SendBye()
{
    Reporter.SendBye();
}

void TMediaCall::Play(std::shared_ptr<const TSoundMessage> Message, const TPlayoutPlan& Plan,
                      THandlers NewHandlers)
{
    // PaceFrame reads Playout and Handlers without a lock, so both may be replaced only once the
    // job has left the pacing thread.
    Owner.Cancel(Job);
    Played = std::move(Message);
    Playout = std::make_unique<TPlayout>(*Played, Type, Plan);
    {
        // The receive loop may be calling Handlers.Digit, which it does under this lock.
        std::lock_guard Guard(KeysLock);
        Handlers = std::move(NewHandlers);
    }
    Owner.Schedule(Job);
}

bool TMediaCall::PaceFrame()
{
    // A stop takes effect here, at the next slot. After the last frame one more call comes, which
    // finds the plan finished, reports Ended and keeps the job out of the list.
    if (Stopping.load(std::memory_order_relaxed) || Playout->Finished()) {
        if (Handlers.Ended)
            Handlers.Ended(Playout->Counts);
        return false;
    }
    Playout->SendFrame(Reporter);
    ++Owner.FramesSent;
    if (Handlers.Progress)
        Handlers.Progress(Playout->Counts);
    return true;
}

std::vector<TDtmfDigit> TMediaCall::Digits() const
{
    // Returns a copy, as the receive loop may add keys as soon as the lock is released.
    std::lock_guard Guard(KeysLock);
    return Keys.Digits;
}

int TMediaCall::SendStun(std::string_view Request, const TSocketAddress& To)
{
    return static_cast<int>(
        ::sendto(Sender.Socket, Request.data(), Request.size(), 0, To.Data(), To.Length()));
}

void TMediaCall::OnStun(TStunHandler Answer)
{
    // The handler runs under this lock, so taking it waits for a running one to return. A handler
    // must therefore not call OnStun itself.
    std::lock_guard Guard(StunLock);
    StunAnswer = std::move(Answer);
}

bool TMediaCall::Unprotect(std::string_view& Datagram, bool Rtcp)
{
    if (!Inbound)
        return true;
    // Decryption changes the packet in place, so it works on a copy. Datagram then views Clear and
    // holds only until the next packet.
    Clear.assign(Datagram);
    if (!(Rtcp ? Inbound->UnprotectRtcp(Clear) : Inbound->UnprotectRtp(Clear)))
        return false;
    Datagram = Clear;
    return true;
}

void TMediaCall::RtcpArrived(std::string_view Datagram, int64_t Monotonic)
{
    std::lock_guard Guard(KeysLock);
    if (Unprotect(Datagram, true))
        Heard.RtcpReceived(Datagram, Monotonic);
}

void TMediaCall::RtpArrived(std::string_view Datagram, const TSocketAddress& From)
{
    // RFC 5389 §6: a STUN message starts with two zero bits, RTP with version 2.
    if (IsStunMessage(Datagram)) {
        // STUN is taken out before Unprotect, which would drop it as a packet that fails the SRTP
        // check.
        std::lock_guard Guard(StunLock);
        if (StunAnswer)
            StunAnswer(Datagram, From);
        return;
    }
    std::lock_guard Guard(KeysLock);
    TRtpHeader Header;
    if (!Unprotect(Datagram, false) || !Heard.RtpReceived(Datagram, From, &Header))
        return;
    const size_t Added = Keys.Read(Header, std::chrono::system_clock::now());
    // Only the keys just added, at the end of the list. One packet can add two: an end packet that
    // also closes an earlier event whose own end was lost.
    for (size_t i = Keys.Digits.size() - Added; i < Keys.Digits.size(); ++i) {
        const TDtmfDigit& Key = Keys.Digits[i];
        if (Key.Digit == StopDigit.load())
            Stopping = true;
        // Called with KeysLock held, so a handler that calls Digits would block itself.
        if (Handlers.Digit)
            Handlers.Digit(Key);
    }
}
