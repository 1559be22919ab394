// The host of the window's deliveries on Qt's event loop: the SIP clients' receive threads
// hand their messages over to the window's thread through Qt's queue, the SIP timers run
// from one single-shot QTimer, and work posted by other threads runs on the same thread.
// The window keeps its widgets; this object keeps the threads' way in (as Qt's examples keep
// a worker apart from the widget that shows its results).
#pragma once

#include "delivery/Delivery.h"
#include "sip/ClientTimers.h"
#include "sip/SIP.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TQtDeliveryHost : public QObject, public TOwnerWindow, public TDeliveryHost
{
    Q_OBJECT

public:
    explicit TQtDeliveryHost(QObject* Parent = nullptr);
    // Drops whatever other threads still hand over, and waits for the receive threads left
    // to finish alone (KeepUntilEnded) so that none reaches this object once it is gone.
    ~TQtDeliveryHost() override;

    // The way from other threads to the host's thread, copyable and safe to keep after the
    // host is gone: work posted then is dropped.
    class TPoster
    {
    public:
        void Post(std::function<void()> Work) const;

    private:
        friend class TQtDeliveryHost;
        struct TMailbox;
        std::shared_ptr<TMailbox> Mailbox;
    };
    TPoster Poster() const { return MailboxPoster; }

    // Closes the way in: no hand-over or posted work runs on the host's thread any more.
    void Close();

    // A receive thread that may still hand a message over after its client was dropped;
    // the host's end waits for it.
    void KeepUntilEnded(std::shared_ptr<TThreadExit> Receiver);

    // TOwnerWindow: the hand-over of a received SIP message from a client's receive thread,
    // and the clients' timers on the single-shot timer.
    void SendMessage(std::function<void()> Work) override;
    void TimersChanged() override;

    // TDeliveryHost
    TOwnerWindow& Window() override { return *this; }
    void Attach(TCustomSIPClient& Client) override;
    void Detach(TCustomSIPClient& Client) override;
    void Post(std::function<void()> Work) override;
    void PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work) override;

private:
    void RunSipTimers();

    TPoster MailboxPoster;
    TClientTimers Timers;
    QTimer SipTimer;
    std::vector<std::shared_ptr<TThreadExit>> Receivers;
};
