// Reading and composing SIP text (RFC 3261 §7, §20, §25): framing a datagram, header
// values in every form a peer may use, lists, parameters, URIs, and the small pieces the
// composing functions of every unit share. No state: every function works on its arguments.
#pragma once

#include "net/Resolver.h"
#include "net/UDP.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text that a server sends to keep its binding alive; it is never a SIP message.
inline constexpr std::string_view KeepAlivePrefix = "Cirpack KeepAlive Packet";
// RFC 3261 §20.41: product/version, the version being the one --version prints.
inline constexpr std::string_view UserAgentText = "Tonecast/" TONECAST_VERSION;

// Frames one received datagram into a SIP message: Head runs through the CR LF of the
// last header line, Body holds exactly the Content-Length characters after the blank
// line (RFC 3261 §18.3: over UDP, the rest of the datagram when there is no
// Content-Length). False (and Head, Body unspecified) when the datagram is to be
// dropped: a keep-alive, no blank line, or a body shorter than its Content-Length.
bool FrameMessage(std::string_view Datagram, std::string& Head, std::string& Body);

// The value of the decimal digits that begin at Position (counted from 1) in Text;
// 0 when no digit stands there. 32 bits, wrapping on overflow.
int32_t NumberAt(std::string_view Text, size_t Position);

// The value of the first header line called Name in Head, without the blanks around it
// and with folded lines joined by a space; empty when there is none. Header names match
// in any letter case and in their compact forms (RFC 3261 §7.3.1, §7.3.3: i, l, v, f,
// t, m, c, k). The start line never matches.
std::string HeaderValue(std::string_view Head, std::string_view Name);
// The values of every header line called Name, in order.
std::vector<std::string> HeaderValues(std::string_view Head, std::string_view Name);
// The elements of a comma-separated header value (Via, Route, Contact, challenges),
// commas inside double quotes or angle brackets not counting; blanks trimmed.
std::vector<std::string> SplitList(std::string_view Value);

// The parameter Name (any letter case) of a digest challenge or credentials, read as
// the list of name=value pairs after the scheme (RFC 7616 §3.3): a quoted value is
// unescaped; empty when absent.
std::string DigestParam(std::string_view Name, std::string_view Header);

// The first challenge in Values (the header lines of WWW-Authenticate or
// Proxy-Authenticate, each possibly a list) whose scheme is Digest and whose algorithm
// is MD5 or not named; empty when there is none.
std::string ChooseChallenge(const std::vector<std::string>& Values);

// The request URI of a call to Target (a number, a user name or a SIP URI).
std::string CallURI(std::string_view Target, std::string_view DomainName);

// True when Text holds no CR, LF or NUL.
bool CheckSipText(std::string_view Text);

// An outbound proxy's URI as the user gives it ("sip:proxy.example.net:5070;lr", or
// "proxy.example.net"): the Route value of our requests, with ;lr (RFC 3261 §8.1.2,
// §16.12), and the host and port to locate (port 0: none given, RFC 3263 decides).
struct TProxyURI
{
    std::string Route; // "<sip:proxy.example.net:5070;lr>"
    std::string Host;
    uint16_t Port = 0;
    // TLS for a sips: URI, else the one its transport parameter names; none: RFC 3263.
    std::optional<TTransport> Transport;
};
// False for a URI that is not a plain sip: or sips: URI of a host (no user part is
// needed, none of CR, LF, NUL, blanks, quotes, angle brackets or commas), or whose
// transport parameter is not udp, tcp or tls.
bool ReadProxyURI(std::string_view Text, TProxyURI& Proxy);

// A header line of the user's own for the INVITE ("P-Asserted-Identity: <sip:...>"): a
// token name, a colon and a value, with no CR, LF or NUL, and not a header this stack
// writes itself (in full or compact form). Line: "Name: value" as it will be sent;
// Error: why it is refused.
bool ReadUserHeader(std::string_view Text, std::string& Line, std::string& Error);

// A display name as it goes on the wire: as it is when it is a sequence of tokens,
// otherwise a quoted string with " and \ escaped (RFC 3261 §25.1).
std::string DisplayNameText(std::string_view Name);

// The host and port of a SIP URI (in angle brackets or not); the port is DefaultPort, that
// of the transport the request goes over, when the URI names none (RFC 3263 §4.2: 5060,
// or 5061 over TLS). False when no host can be read.
bool URIHostPort(std::string_view URI, std::string& Host, uint16_t& Port,
                 uint16_t DefaultPort = 5060);

// The pieces that every unit of the stack composes and reads with.
bool StartsWith(std::string_view Text, std::string_view Prefix);
std::string Concat(std::initializer_list<std::string_view> Pieces);
char Lower(char C);
// Equal in any letter case (ASCII).
bool SameText(std::string_view A, std::string_view B);
bool IsBlank(char C);
std::string_view Trim(std::string_view Text);
bool IsTokenChar(char C);
// A quoted string with " and \ escaped.
std::string Quoted(std::string_view Text);
// The number and method of a CSeq value.
bool ReadCSeq(std::string_view Value, uint32_t& Number, std::string& Method);
// The first word of a request's start line.
std::string_view RequestMethod(std::string_view Head);
// The name=value pairs of a challenge or credentials after the scheme word; quoted
// values unescaped.
std::vector<std::pair<std::string, std::string>> DigestParams(std::string_view Header);
bool HasDigestParam(std::string_view Name, std::string_view Header);
// 16 hexadecimal digits (64 bits) from the kernel's random source: tags and cnonce.
std::string RandomTag();
// The URI of a From, To or Contact value (RFC 3261 §20.10): inside its angle brackets,
// else up to its first parameter.
std::string_view AddressURI(std::string_view Value);
// The tag parameter of a From or To value (after the URI); empty when there is none.
std::string TagOf(std::string_view Value);
TSocketAddress SocketAddress(uint32_t Address, uint16_t Port);
// "address:port" of a socket address ("[2001:db8::1]:5060" for IPv6).
std::string EndpointText(const TSocketAddress& Address);
// "IN IP4 " or "IN IP6 " and the address, as SDP's origin and connection lines name it
// (RFC 4566 §5.2, §5.7).
std::string SdpNetworkAddress(std::string_view Address);
// Moves every origin and connection line of an SDP text that names Old to New, in New's
// IP version.
void MoveSdpAddress(std::string& Sdp, std::string_view Old, std::string_view New);

// The top Via of a message: its text and where its sent-by and parameters stand.
struct TTopVia
{
    std::string Text;
    std::string Host;
    uint16_t Port = 0;
    bool RPort = false;
    // In a response: the source address and port the server saw (RFC 3261 §18.2.1,
    // RFC 3581 §4); empty and 0 when not given.
    std::string Received;
    uint16_t RPortValue = 0;
    std::string Branch; // the branch parameter, empty when there is none
    bool Valid = false;
};
TTopVia ReadTopVia(std::string_view Head);
// The reason phrase of a response's status line ("Busy Here"), empty for a request.
std::string ReasonPhrase(std::string_view Head);
