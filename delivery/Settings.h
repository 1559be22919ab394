// What a user types for a delivery, checked and put in the form it goes on the wire in,
// before anything is sent: the window and tonecast-send both use it.
#pragma once

#include "delivery/Delivery.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fields of a delivery's settings, for front ends that point at the faulty one.
enum class TSettingsField : uint8_t { DisplayName, Account, Password, Domain, Destination };

// One refused field: which, and why (an English sentence naming the field).
struct TSettingsFault
{
    TSettingsField Field;
    std::string English;
};

// A SIP URI user part (RFC 3261 §25.1: unreserved, user-unreserved, escaped): every
// other byte percent-escaped, and the user-unreserved ";" and "?" too, which would start
// URI parameters or headers; an escape already there (%41) kept.
// Text as a log or usage line may show it: control characters as \xNN escapes.
std::string PrintableText(std::string_view Text);

std::string EscapeUserPart(std::string_view User);

// True when Text holds no CR, LF or NUL.
bool IsSingleLine(std::string_view Text);

// The domain as typed: "host", "host:port" (the port is the server's) or either after
// "sip:" or "sips:" (TLS), with at most a transport parameter after it
// ("example.net;transport=tcp"); an IPv6 address as "[2001:db8::1]", "[2001:db8::1]:5060"
// or alone (it then gets its brackets). Nothing when it is refused, with Why.
struct TDomain
{
    std::string Host;
    std::optional<uint16_t> Port;
    bool Secure = false; // sips:
    std::optional<TTransport> Transport; // the transport parameter
};
std::optional<TDomain> ReadDomain(std::string_view Text, std::string& Why);

// "udp", "tcp" or "tls", as --transport and the JSON report name a transport.
std::string TransportOptionName(TTransport Transport);
// The transport Text names in that way (any letter case); none when it names none.
std::optional<TTransport> ReadTransportOption(std::string_view Text);

// The destination as it goes into the request URI: a number or user name (its user part
// escaped), user@host, or a SIP URI. A trailing CR (a file of CR LF lines) is dropped;
// a leading "sip:" before a plain number or name is dropped. Nothing when it is
// refused (empty, CR, LF or NUL inside, a host that is no host name), with Why.
std::optional<std::string> ReadDestination(std::string_view Text, std::string& Why);

// Checks Settings and puts them in their wire form in place: the domain's port becomes
// the server port (unless ServerPortGiven names another one, which is a fault), the
// destination is escaped. Every fault is listed, in the order of the fields.
std::vector<TSettingsFault> CheckSettings(TDeliverySettings& Settings,
                                          bool ServerPortGiven = false);
// The same, the destination left out (a program with several destinations reads each
// with ReadDestination).
std::vector<TSettingsFault> CheckAccountSettings(TDeliverySettings& Settings,
                                                 bool ServerPortGiven = false);
