#include "app/QtDeliveryHost.h"

#include "app/Application.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <condition_variable>

namespace {

// Queues Work to Target's thread from another thread. The queued call is made under a
// lock that the call, and the call's end when Qt drops it unrun, take first: everything
// the calling thread wrote (the work and its data) is seen complete on Target's thread,
// also by tools that cannot look inside Qt's own queue (the thread sanitizer). Recursive,
// because Qt may destroy moved-from copies of the call while it is being queued.
std::recursive_mutex QueueOrder;

template <typename TWork> struct TOrderedCall
{
    TWork Work;
    TOrderedCall(TWork&& NewWork)
        : Work(std::move(NewWork))
    { }
    TOrderedCall(TOrderedCall&&) = default;
    TOrderedCall(const TOrderedCall&) = default;
    ~TOrderedCall() { std::lock_guard Ordered(QueueOrder); }
    void operator()()
    {
        {
            std::lock_guard Ordered(QueueOrder);
        }
        Work();
    }
};

template <typename TWork> void QueueOrdered(QObject* Target, TWork Work)
{
    std::lock_guard Posted(QueueOrder);
    QMetaObject::invokeMethod(Target, TOrderedCall<TWork>(std::move(Work)), Qt::QueuedConnection);
}

} // namespace

// Work is queued to the host only while it lives and is open.
struct TQtDeliveryHost::TPoster::TMailbox
{
    std::mutex Lock;
    TQtDeliveryHost* Host = nullptr;
};

void TQtDeliveryHost::TPoster::Post(std::function<void()> Work) const
{
    std::lock_guard Guard(Mailbox->Lock);
    if (!Mailbox->Host)
        return;
    QueueOrdered(Mailbox->Host, [Work = std::move(Work)] { RunGuarded(Work); });
}

TQtDeliveryHost::TQtDeliveryHost(QObject* Parent)
    : QObject(Parent)
{
    MailboxPoster.Mailbox = std::make_shared<TPoster::TMailbox>();
    MailboxPoster.Mailbox->Host = this;
    SipTimer.setSingleShot(true);
    connect(&SipTimer, &QTimer::timeout, this, [this] { RunSipTimers(); });
}

TQtDeliveryHost::~TQtDeliveryHost()
{
    Close();
    // A receive thread that was left to finish alone may still be about to hand a
    // message over: pending hand-overs are dropped (which releases the thread) until it
    // has ended.
    for (const std::shared_ptr<TThreadExit>& Receiver : Receivers)
        while (Receiver && !Receiver->WaitFor(1))
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

void TQtDeliveryHost::Close()
{
    {
        std::lock_guard Guard(MailboxPoster.Mailbox->Lock);
        MailboxPoster.Mailbox->Host = nullptr;
    }
    SipTimer.stop();
}

void TQtDeliveryHost::KeepUntilEnded(std::shared_ptr<TThreadExit> Receiver)
{
    if (Receiver && std::find(Receivers.begin(), Receivers.end(), Receiver) == Receivers.end())
        Receivers.push_back(std::move(Receiver));
}

void TQtDeliveryHost::SendMessage(std::function<void()> Work)
{
    // Runs on the host's thread while the receive thread waits; nested event loops
    // (message boxes, file dialogs) handle it too. A call from the host's own thread
    // would wait for itself, so it runs at once.
    if (QThread::currentThread() == thread()) {
        RunGuarded(Work);
        return;
    }
    // The receive thread waits on a handshake of its own, released when the queued call
    // has run or has been dropped (the host going away drops it): the call's functor
    // holds the only reference to the release.
    struct THandOver
    {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Done = false;
    };
    auto State = std::make_shared<THandOver>();
    std::shared_ptr<void> Release(nullptr, [State](void*) {
        std::lock_guard Guard(State->Lock);
        State->Done = true;
        State->Changed.notify_all();
    });
    {
        std::lock_guard Guard(MailboxPoster.Mailbox->Lock);
        if (MailboxPoster.Mailbox->Host)
            QueueOrdered(this, [&Work, Release = std::move(Release)] { RunGuarded(Work); });
    }
    std::unique_lock Guard(State->Lock);
    State->Changed.wait(Guard, [&] { return State->Done; });
}

void TQtDeliveryHost::Post(std::function<void()> Work)
{
    MailboxPoster.Post(std::move(Work));
}

void TQtDeliveryHost::PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work)
{
    QTimer::singleShot(Delay, this, [Work = std::move(Work)] { RunGuarded(Work); });
}

void TQtDeliveryHost::Attach(TCustomSIPClient& Client)
{
    Timers.Attach(Client);
    TimersChanged();
}

void TQtDeliveryHost::Detach(TCustomSIPClient& Client)
{
    Timers.Detach(Client);
    TimersChanged();
}

void TQtDeliveryHost::TimersChanged()
{
    // One single-shot timer for the earliest SIP timer of every attached client.
    if (const auto Delay = Timers.Delay())
        SipTimer.start(*Delay);
    else
        SipTimer.stop();
}

void TQtDeliveryHost::RunSipTimers()
{
    // A timer's work may end a delivery, which detaches its client: the bookkeeping
    // looks each one up again.
    Timers.RunDue([](TCustomSIPClient& Client) { RunGuarded([&Client] { Client.RunTimers(); }); });
    TimersChanged();
}
