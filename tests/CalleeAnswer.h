// What the SIPp callee of tests/delivery/scenarios/callee.xml does after its 180: pieces of
// scenario text for tests and benchmarks. @RTP_PORT@ is replaced by the caller with the
// port where the test receives the audio.
#pragma once

#include "Process.h"

#include <cstdint>
#include <regex>
#include <string>

// clang-format off
// The head of a 200 to the INVITE that carries SDP, the blank line included.
inline const std::string CalleeAnswerHead = R"(SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=call[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:callee@127.0.0.1:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

)";

// The SDP answer that takes PCMA and PCMU.
inline const std::string CalleeSdp = R"(v=0
o=callee 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio @RTP_PORT@ RTP/AVP 8 0
a=rtpmap:8 PCMA/8000
a=rtpmap:0 PCMU/8000
)";

// The 200 with the SDP answer.
inline const std::string CalleeAnswerSdp = CalleeAnswerHead + CalleeSdp;

// A 200 without a body, to a BYE.
inline const std::string CalleeOk = R"(SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
)";
// clang-format on

// A SIPp step that sends Message.
inline std::string SippSend(const std::string& Message)
{
    return "  <send>\n    <![CDATA[\n" + Message + "\n]]>\n  </send>\n";
}

// Answers, takes the ACK, and waits up to ByeTimeoutMs for our BYE, which it answers.
inline std::string AnsweringCallee(int ByeTimeoutMs)
{
    return SippSend(CalleeAnswerSdp) + "  <recv request=\"ACK\" />\n"
        + "  <recv request=\"BYE\" timeout=\"" + std::to_string(ByeTimeoutMs) + "\" />\n"
        + SippSend(CalleeOk);
}

// Scenario with the port where the SDP of its answer sends the audio for @RTP_PORT@.
inline std::string WithRtpPort(const std::string& Scenario, uint16_t RtpPort)
{
    return std::regex_replace(Scenario, std::regex("@RTP_PORT@"), std::to_string(RtpPort));
}

#ifdef TONECAST_DELIVERY_SCENARIOS
// callee.xml with Answer after its 180, and RtpPort in the SDP of its answer.
inline std::string CalleeScenario(const std::string& Answer, uint16_t RtpPort)
{
    std::string Scenario
        = TestProcess::ReadFile(std::string(TONECAST_DELIVERY_SCENARIOS) + "/callee.xml");
    Scenario.replace(Scenario.find("@ANSWER@"), 8, Answer);
    return WithRtpPort(Scenario, RtpPort);
}
#endif
