// What the SIPp callee of tests/delivery/scenarios/callee.xml does after its 180 when a
// test or benchmark wants a plain delivery: it answers 200 with PCMA at @RTP_PORT@ (the
// caller replaces that marker), takes the ACK and waits up to ByeTimeoutMs for our BYE.
#pragma once

#include <string>

inline std::string AnsweringCallee(int ByeTimeoutMs)
{
    std::string Text = R"(  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=call[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:callee@127.0.0.1:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=callee 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio @RTP_PORT@ RTP/AVP 8

]]>
  </send>
  <recv request="ACK" />
  <recv request="BYE" timeout="@BYE_TIMEOUT@" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
)";
    const std::string Marker = "@BYE_TIMEOUT@";
    Text.replace(Text.find(Marker), Marker.size(), std::to_string(ByeTimeoutMs));
    return Text;
}
