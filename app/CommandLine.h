// The program's command line and the command file that repeats it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The ports that the command line may change, and the ring time; the defaults are the
// protocol's own.
struct TPortSettings
{
    uint16_t ServerPort = 5060; // the SIP server's port
    uint16_t SipPort = 5060; // the local SIP port, 0 for any free port
    uint16_t RtpPort = 5004; // the local RTP port; RTCP uses the next one
    uint16_t RingTimeout = 60; // seconds an unanswered call rings before its CANCEL; 0: no limit
    bool operator==(const TPortSettings&) const = default;
};

// The command line after the program's own path: the port options, then the values
// that fill the window's fields by position (1 Username ... 6 FileName, 7 "/call").
struct TCommandLine
{
    TPortSettings Ports;
    std::string SoundFile; // "--sound-file": the file field's text unless value 6 gives one
    bool Help = false; // "--help": print the usage and end
    bool Version = false; // "--version": print the version and end
    std::vector<std::string> Values;
    std::string Error; // why the options were refused; empty when they were read
};

// The number of values that fill fields, and the value that asks for an immediate send.
inline constexpr size_t FieldValueCount = 6;
inline constexpr std::string_view CallArgument = "/call";

// Reads "--server-port N", "--sip-port N", "--rtp-port N", "--ring-timeout SECONDS",
// "--sound-file FILE" (also "--name=VALUE"), "--help" and "--version" from the front of
// Arguments, up to the first other argument or "--"; every argument after that is a
// value, empty ones included, so each value keeps its position.
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// Usage text, for "--help" and a refused command line.
std::string CommandLineUsage();

// The program's name and version, for "--version".
std::string VersionText();

// Value in single quotes for a POSIX shell: nothing inside is interpreted, and a single
// quote becomes '\''.
std::string ShellQuote(std::string_view Value);

// The command file: a shell script that starts ProgramPath with the options that differ
// from their defaults and the six values, followed by "/call" when CallAtOnce is set.
std::string CommandFileText(std::string_view ProgramPath, const TPortSettings& Ports,
                            const std::array<std::string, FieldValueCount>& Values,
                            bool CallAtOnce);

// Creates or replaces FileName with Text, readable, writable and executable by its owner
// only (the file holds a digest that opens the account). Throws std::runtime_error with
// the file layer's text when the file cannot be created or written.
void WriteCommandFile(const std::string& FileName, std::string_view Text);
