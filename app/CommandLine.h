// The program's command line and the command file that repeats it.
#pragma once

#include "media/Srtp.h"
#include "net/Resolver.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ports that the command line may change, and the ring time; the defaults are the
// protocol's own.
struct TPortSettings
{
    uint16_t ServerPort = 0; // the SIP server's port; 0: none given, the domain's DNS decides
    uint16_t SipPort = 5060; // the local SIP port, 0 for any free port
    uint16_t RtpPort = 0; // the local RTP port, RTCP the next one; 0 for any free pair
    uint16_t RingTimeout = 60; // seconds an unanswered call rings before its CANCEL; 0: no limit
    uint16_t IpVersion = 0; // 4 or 6: that IP version alone ("--ipv4", "--ipv6"); 0: either
    bool operator==(const TPortSettings&) const = default;
};

// What a send says and how it is confirmed, when the command line asks for more than the
// file: a text to speak in its place, and the key that acknowledges the message.
struct TCallOptions
{
    std::string SayText; // "--say TEXT": spoken by the speech program in place of the file
    char AckDigit = 0; // "--ack-digit D": 0-9, * or #; 0 for none
    std::optional<TSrtpMode> Srtp; // "--srtp MODE"; none: by the transport
    bool operator==(const TCallOptions&) const = default;
};

// What a provider may need beyond the proxy: the transport and the CAs of TLS, the
// registration's lifetime, the NAT learning, a STUN server for the media, and header
// lines of the user's own.
struct TProviderOptions
{
    uint32_t Expires = 1800; // "--expires S": the registration's lifetime asked for
    bool NoNat = false; // "--no-nat": keep this host's address in Contact and SDP
    std::string Stun; // "--stun HOST[:PORT]": empty for none
    std::vector<std::string> Headers; // "--header 'Name: value'", each as read
    // "--transport udp|tcp|tls": the SIP transport; none: the domain's DNS decides.
    std::optional<TTransport> Transport;
    std::string CaFile; // "--ca-file": CA certificates for TLS; empty: the system's
    bool operator==(const TProviderOptions&) const = default;
};

// The command line after the program's own path: the options, and the values that fill
// the window's fields by position (1 Username ... 6 FileName, 7 "/call").
struct TCommandLine
{
    TPortSettings Ports;
    std::string Proxy; // "--proxy": an outbound proxy's sip: URI; empty: none
    TProviderOptions Provider;
    TCallOptions Call;
    std::string SoundFile; // "--sound-file": the file field's text unless value 6 gives one
    bool Help = false; // "--help": print the usage and end
    bool Version = false; // "--version": print the version and end
    std::vector<std::string> Values;
    // Where the third value (the password) stands in the arguments; -1 when not given.
    std::ptrdiff_t PasswordArgument = -1;
    // The password from the environment (PasswordVariable), used when the third value is
    // empty or not given; set by the program's entry, not by ParseCommandLine.
    std::string EnvironmentPassword;
    std::string Error; // why the command line was refused; empty when it was read
};

// The environment variable that passes the password (or "{" + HA1 + "}") to the program,
// as the command file does: unlike an argument, other local users cannot read it.
inline constexpr const char* PasswordVariable = "TONECAST_PASSWORD";

// The number of values that fill fields, and the value that asks for an immediate send.
inline constexpr size_t FieldValueCount = 6;
inline constexpr std::string_view CallArgument = "/call";

// Reads "--server-port N", "--sip-port N", "--rtp-port N", "--ring-timeout SECONDS",
// "--ipv4", "--ipv6", "--proxy URI", "--transport udp|tcp|tls", "--ca-file FILE",
// "--expires S", "--no-nat", "--stun HOST[:PORT]", "--header 'NAME: VALUE'" (repeatable),
// "--sound-file FILE", "--say TEXT", "--ack-digit D", "--srtp MODE" (also "--name=VALUE"),
// "--help" and "--version" anywhere before "--";
// every other argument is a value, empty ones included, so each value keeps its position.
// An argument before "--" that starts with "-" and is not one of these options, or an
// option without its value, refuses the whole command line (Error): it never becomes a
// value that would move the others.
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// Usage text, for "--help".
std::string CommandLineUsage();
// The usage line and where to read more, for a refused command line.
std::string CommandLineShortUsage();

// The program's name and version, for "--version".
std::string VersionText();

// Value in single quotes for a POSIX shell: nothing inside is interpreted, and a single
// quote becomes '\''.
std::string ShellQuote(std::string_view Value);

// The command file: a shell script that starts ProgramPath with the options that differ
// from their defaults (the proxy, the provider's options, the text to speak and the SRTP
// mode among them) and the six values,
// followed by "/call" when CallAtOnce is set.
// The third value (the secret) goes into the program's environment (PasswordVariable),
// never among its arguments, where other local users could read it; its place among the
// values stays, empty.
std::string CommandFileText(std::string_view ProgramPath, const TPortSettings& Ports,
                            const std::array<std::string, FieldValueCount>& Values, bool CallAtOnce,
                            const TCallOptions& Call = {}, std::string_view Proxy = {},
                            const TProviderOptions& Provider = {});

// Creates or replaces FileName with Text, readable, writable and executable by its owner
// only (the file holds a digest that opens the account). Throws std::runtime_error with
// the file layer's text when the file cannot be created or written.
void WriteCommandFile(const std::string& FileName, std::string_view Text);
