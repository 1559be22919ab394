// SIPp on loopback for the delivery tests: a scenario played on a port of the test's, and
// SIPp as registrar and answering callee (scenarios/callee.xml) with a socket of the test
// taking the audio.
#pragma once

#include "CalleeAnswer.h"
#include "Process.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// SIPp playing Scenario (written to Dir/scenario.xml) on 127.0.0.1:Port for Calls calls,
// ended after Lifetime seconds: its output in Dir/sipp.out and .err, the messages it did
// not expect in Dir/sipp.errors. Given 300 ms to open its port before the test goes on.
class TSippProcess : public TestProcess::TProcess
{
public:
    TSippProcess(const TestProcess::TTempDir& Dir, const std::string& Scenario, uint16_t Port,
                 int Lifetime = 60, int Calls = 1)
        : TProcess(Command(Dir, Scenario, Port, Lifetime, Calls), Dir / "sipp")
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

private:
    static std::vector<std::string> Command(const TestProcess::TTempDir& Dir,
                                            const std::string& Scenario, uint16_t Port,
                                            int Lifetime, int Calls)
    {
        TestProcess::WriteFile(Dir / "scenario.xml", Scenario);
        return { "sipp",
                 "-timeout",
                 std::to_string(Lifetime),
                 "-sf",
                 Dir / "scenario.xml",
                 "-i",
                 "127.0.0.1",
                 "-p",
                 std::to_string(Port),
                 "-m",
                 std::to_string(Calls),
                 "-nostdin",
                 "-trace_err",
                 "-error_file",
                 Dir / "sipp.errors" };
    }
};

// SIPp as registrar and callee (callee.xml, Answer after its 180) on a free loopback port,
// in a folder of its own, the audio going to a socket of the test that reads nothing.
struct TSippCallee
{
    TestProcess::TTempDir Dir;
    TestProcess::TCalleeAudio Audio;
    uint16_t Port = TestProcess::FreeUdpPort();
    std::optional<TSippProcess> Sipp;

    explicit TSippCallee(const std::string& Answer = AnsweringCallee(30000), int Lifetime = 60)
    {
        Sipp.emplace(Dir, CalleeScenario(Answer, Audio.Port), Port, Lifetime);
    }
    TSippCallee(const TSippCallee&) = delete;
    TSippCallee& operator=(const TSippCallee&) = delete;

    std::string Errors() const { return TestProcess::ReadFile(Dir / "sipp.errors"); }
};
