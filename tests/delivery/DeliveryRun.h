// One delivery in-process on an owner loop of its own, for the tests that deliver through
// servers of their own and read the result and the trace.
#pragma once

#include "Process.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "delivery/LoopHost.h"
#include "media/Sound.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Seconds of A-law (written to Dir/message.wav), delivered to 555 as account 095 / secret
// through Domain.
inline TDeliverySettings Settings(const std::string& Domain, const TestProcess::TTempDir& Dir,
                                  int Seconds = 1)
{
    TestProcess::WriteFile(
        Dir / "message.wav",
        WaveBytes(6, 1, 8000, 8, std::string(static_cast<size_t>(8000 * Seconds), '\x55')));
    TDeliverySettings Result;
    Result.AccountId = "095";
    Result.Password = "secret";
    Result.Destination = "555";
    Result.Domain = Domain;
    Result.Message = std::make_shared<const TSoundMessage>(LoadSoundMessage(Dir / "message.wav"));
    return Result;
}

// Delivers with Settings, stopping the delivery when it has not ended within Limit (and
// giving the stop 5 s). What it traced goes to Trace, and the RTP port it took to RtpPort,
// when given.
inline TDeliveryResult Deliver(const TDeliverySettings& Settings, std::chrono::seconds Limit,
                               std::vector<TTraceRecord>* Trace = nullptr,
                               uint16_t* RtpPort = nullptr)
{
    TLoopHost Host;
    TDelivery Delivery(Host, Settings);
    std::optional<TDeliveryResult> Result;
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    if (Trace)
        Delivery.OnTrace = [Trace](const TTraceRecord& Record) { Trace->push_back(Record); };
    Delivery.Start();
    if (RtpPort)
        *RtpPort = Delivery.RtpPort();
    if (!Host.RunUntil([&] { return Result.has_value(); }, Limit)) {
        Delivery.Stop();
        Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(5));
    }
    return Result.value_or(TDeliveryResult {});
}
