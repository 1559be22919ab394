/*
 * Reads the program's arguments into a TCommandLine and, the other way round, writes settings out
 * as a shell script that starts the program with them. ParseCommandLine walks the arguments once,
 * taking each as an option or as a value by position, and stops at the first error with Error set
 * and Values empty. CommandFileText builds the script's text and WriteCommandFile stores it in a
 * file for the owner alone. Both directions go through the PortOptions table, so the numeric
 * settings are read and written under the same names.
 */
#include "app/CommandLine.h"

#include "delivery/Settings.h"
#include "delivery/StunBinding.h"
#include "sip/Message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// One row for each numeric option, with both bounds inclusive. The member pointer ties the name to
// its field, so a new row reaches the parser and the command file alike; the usage text is
// separate.
struct TPortOption
{
    std::string_view Name;
    uint16_t TPortSettings::*Field;
    uint32_t Lowest;
    uint32_t Highest;
};

// The RTP port needs the port after it for RTCP; the local SIP port may be 0 (any).
constexpr TPortOption PortOptions[] = {
    { "--server-port", &TPortSettings::ServerPort, 1, 65535 },
    { "--sip-port", &TPortSettings::SipPort, 0, 65535 },
    { "--rtp-port", &TPortSettings::RtpPort, 0, 65534 },
    { "--ring-timeout", &TPortSettings::RingTimeout, 0, 65535 },
};

// Takes decimal digits alone, so a sign, a space or a hexadecimal prefix fails. Port is written
// only on success and keeps its old value otherwise.
bool ReadPort(std::string_view Text, const TPortOption& Option, uint16_t& Port)
{
    // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros count too:
    // "05060" is read as 5060, "005060" is refused.
    if (Text.empty() || Text.size() > 5)
        return false;
    uint32_t Value = 0;
    for (char C : Text) {
        if (C < '0' || C > '9')
            return false;
        Value = Value * 10 + static_cast<uint32_t>(C - '0');
    }
    // The bounds depend on the option: 0 passes for --sip-port but not for --server-port, and
    // 65535 fails for --rtp-port, whose highest is 65534.
    if (Value < Option.Lowest || Value > Option.Highest)
        return false;
    Port = static_cast<uint16_t>(Value);
    return true;
}

// A key of the telephone's keypad that acknowledges a message.
bool IsKey(char C)
{
    return (C >= '0' && C <= '9') || C == '*' || C == '#';
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments)
{
    TCommandLine Result;
    bool OptionsEnded = false;
    // Error is a parameter by value because callers also pass Result.Error itself, which is then
    // copied before it is assigned back. The options read so far stay in the returned copy; only
    // the values are dropped.
    auto Refuse = [&Result](std::string Error) {
        Result.Error = std::move(Error);
        Result.Values.clear();
        return Result;
    };
    for (size_t Index = 0; Index < Arguments.size(); ++Index) {
        const std::string_view Argument = Arguments[Index];
        // An empty argument and a lone "-" are values, as is everything after "--", even "--help".
        if (OptionsEnded || Argument.size() < 2 || Argument[0] != '-') {
            // Two values stored means that this one is the third. With "--ipv4 bob 12 secret" the
            // values start at index 1, and PasswordArgument becomes 3.
            if (Result.Values.size() == 2)
                Result.PasswordArgument = static_cast<std::ptrdiff_t>(Index);
            Result.Values.emplace_back(Argument);
            continue;
        }
        if (Argument == "--") {
            OptionsEnded = true;
            continue;
        }
        // Reading goes on after these two, so a wrong option later in the line still refuses it.
        if (Argument == "--help" || Argument == "--version") {
            (Argument == "--help" ? Result.Help : Result.Version) = true;
            continue;
        }
        if (Argument == "--ipv4" || Argument == "--ipv6") {
            const uint16_t Version = Argument == "--ipv4" ? 4 : 6;
            // Zero means that no version was chosen yet; repeating the same option is accepted.
            if (Result.Ports.IpVersion != 0 && Result.Ports.IpVersion != Version)
                return Refuse("options --ipv4 and --ipv6 exclude each other");
            Result.Ports.IpVersion = Version;
            continue;
        }
        // "--name=VALUE" or "--name VALUE".
        const size_t Equals = Argument.find('=');
        // The split is at the first "=", so "--header=X: a=b" has the value "X: a=b". Without any
        // "=", substr takes the whole argument as the name.
        const std::string_view Name = Argument.substr(0, Equals);
        const bool Attached = Equals != std::string_view::npos;
        std::string_view Value;
        // Fetches the option's value into Value. An attached value may be empty, as in "--say=". A
        // detached one is the next argument whatever it looks like, so "--say --help" speaks
        // "--help"; advancing Index keeps the loop from reading it again. On failure the reason is
        // left in Result.Error for the caller to hand to Refuse.
        auto TakeValue = [&](const char* What) {
            if (Attached) {
                Value = Argument.substr(Equals + 1);
                return true;
            }
            if (Index + 1 >= Arguments.size()) {
                Result.Error = "option " + std::string(Name) + " needs " + What;
                return false;
            }
            Value = Arguments[++Index];
            return true;
        };
        if (Name == "--proxy") {
            if (!TakeValue("a URI"))
                return Refuse(Result.Error);
            // Parsed only to check the text; the URI is kept as it was typed, and a repeated
            // option replaces the earlier one.
            TProxyURI Proxy;
            if (!ReadProxyURI(Value, Proxy))
                return Refuse("option --proxy: not a sip: URI \"" + std::string(Value) + "\"");
            Result.Proxy = Value;
            continue;
        }
        if (Name == "--transport") {
            if (!TakeValue("udp, tcp or tls"))
                return Refuse(Result.Error);
            Result.Provider.Transport = ReadTransportOption(Value);
            if (!Result.Provider.Transport)
                return Refuse("option --transport: not udp, tcp or tls \"" + std::string(Value)
                              + "\"");
            continue;
        }
        if (Name == "--ca-file") {
            if (!TakeValue("a file name"))
                return Refuse(Result.Error);
            Result.Provider.CaFile = Value;
            continue;
        }
        // The comparison ignores what follows "=", so without the test for an attached value
        // "--no-nat=0" would switch the option on.
        if (Name == "--no-nat") {
            if (Attached)
                return Refuse("option --no-nat takes no value");
            Result.Provider.NoNat = true;
            continue;
        }
        if (Name == "--expires") {
            if (!TakeValue("a number"))
                return Refuse(Result.Error);
            // strtoul needs a terminating null, which a string_view does not promise.
            const std::string Text(Value);
            char* End = nullptr;
            errno = 0;
            const unsigned long Seconds = std::strtoul(Text.c_str(), &End, 10);
            // strtoul itself skips leading spaces and accepts a sign, hence the test that the
            // first character is a digit. *End catches a rest such as the "s" of "60s", and errno,
            // cleared beforehand, catches a number too large for unsigned long. The upper bound
            // also makes the cast to 32 bits lossless.
            if (Text.empty() || *End || errno || Text[0] < '0' || Text[0] > '9' || Seconds < 1
                || Seconds > 0x7FFFFFFFul)
                return Refuse("option --expires: invalid number \"" + Text + "\"");
            Result.Provider.Expires = static_cast<uint32_t>(Seconds);
            continue;
        }
        if (Name == "--stun") {
            if (!TakeValue("a server"))
                return Refuse(Result.Error);
            // Host and Port serve the check alone; the text is stored as typed.
            std::string Host, Why;
            uint16_t Port = 0;
            if (!ReadStunServer(Value, Host, Port, Why))
                return Refuse("option --stun: \"" + std::string(Value) + "\": " + Why);
            Result.Provider.Stun = Value;
            continue;
        }
        if (Name == "--header") {
            if (!TakeValue("a header line"))
                return Refuse(Result.Error);
            std::string Line, Why;
            if (!ReadUserHeader(Value, Line, Why))
                return Refuse("option --header: " + Why);
            // What is kept is the line that ReadUserHeader produced, not the argument. Each
            // --header adds to the list, where the other options with a value replace the earlier
            // one.
            Result.Provider.Headers.push_back(Line);
            continue;
        }
        if (Name == "--sound-file") {
            if (!TakeValue("a file name"))
                return Refuse(Result.Error);
            Result.SoundFile = Value;
            continue;
        }
        if (Name == "--say") {
            if (!TakeValue("a text"))
                return Refuse(Result.Error);
            Result.Call.SayText = Value;
            continue;
        }
        if (Name == "--ack-digit") {
            if (!TakeValue("a key"))
                return Refuse(Result.Error);
            // The length is tested first, because an empty Value has no Value[0].
            if (Value.size() != 1 || !IsKey(Value[0]))
                return Refuse("option --ack-digit: \"" + std::string(Value)
                              + "\" is not a key (0-9, * or #)");
            Result.Call.AckDigit = Value[0];
            continue;
        }
        if (Name == "--srtp") {
            if (!TakeValue("a mode"))
                return Refuse(Result.Error);
            Result.Call.Srtp = ReadSrtpMode(Value);
            if (!Result.Call.Srtp)
                return Refuse("option --srtp: \"" + std::string(Value)
                              + "\" is not off, optional or required");
            continue;
        }
        // Whatever matched no name above must be in the table or is unknown.
        const TPortOption* Found = nullptr;
        for (const TPortOption& Option : PortOptions)
            if (Name == Option.Name)
                Found = &Option;
        // Tested before a value is taken, so that an unknown option at the end of the line is
        // reported as unknown and not as lacking a value.
        if (!Found)
            return Refuse("unknown option " + std::string(Name));
        if (!TakeValue("a number"))
            return Refuse(Result.Error);
        // The member pointer selects the field of Result.Ports, which ReadPort then fills
        // directly.
        if (!ReadPort(Value, *Found, Result.Ports.*(Found->Field)))
            return Refuse("option " + std::string(Found->Name) + ": invalid number \""
                          + std::string(Value) + "\"");
    }
    return Result;
}

std::string CommandLineUsage()
{
    // The defaults named here, such as 5060, 60 and 1800, are plain text: a change to the initial
    // values in the settings structures must be repeated here.
    return "usage: tonecast [--server-port N] [--sip-port N] [--rtp-port N]\n"
           "                [--ring-timeout SECONDS] [--ipv4 | --ipv6] [--proxy URI]\n"
           "                [--transport udp|tcp|tls] [--ca-file FILE] [--expires S] [--no-nat]\n"
           "                [--stun HOST[:PORT]] [--header 'NAME: VALUE'...] [--sound-file FILE]\n"
           "                [--say TEXT] [--ack-digit D] [--srtp MODE] [--]\n"
           "                [name [account-id [password [domain [destination [sound-file "
           "[/call]]]]]]]\n"
           "       tonecast --help | --version\n"
           "  --server-port N         port of the SIP server (default: the domain's DNS SRV\n"
           "                          records, else 5060)\n"
           "  --sip-port N            local SIP port, 0 for any free port (default 5060)\n"
           "  --rtp-port N            local RTP port, RTCP uses N + 1; 0 for any free pair\n"
           "                          (default 0)\n"
           "  --ring-timeout SECONDS  CANCEL an unanswered call after SECONDS (default 60;\n"
           "                          0: no limit)\n"
           "  --ipv4                  use IPv4 alone (default: either IP version, IPv4\n"
           "                          first where the domain has both)\n"
           "  --ipv6                  use IPv6 alone\n"
           "  --proxy URI             send every request through this outbound proxy\n"
           "                          (sip:proxy.example.net:5070;lr); the domain stays the\n"
           "                          registrar\n"
           "  --transport udp|tcp|tls SIP over this transport (default: the domain's DNS\n"
           "                          NAPTR and SRV records, else UDP; a sips: domain is\n"
           "                          TLS): TCP for providers that do not answer UDP, TLS\n"
           "                          (port 5061) for those that require encryption\n"
           "  --ca-file FILE          check a TLS server's certificate against the CA\n"
           "                          certificates in FILE instead of the system's\n"
           "  --expires S             registration lifetime asked for, in seconds (default\n"
           "                          1800); a registrar's 423 raises it to its minimum\n"
           "  --no-nat                keep this host's own address in Contact and SDP, even\n"
           "                          when the registrar saw another (a NAT)\n"
           "  --stun HOST[:PORT]      ask this STUN server (port 3478 by default) for the\n"
           "                          public address and port of the RTP socket, and offer\n"
           "                          those\n"
           "  --header 'NAME: VALUE'  add this header to the INVITE (repeatable), e.g.\n"
           "                          'P-Asserted-Identity: <sip:+33123456789@example.net>'\n"
           "  --sound-file FILE       sound file to show in the window (a sixth value wins)\n"
           "  --say TEXT              text to speak in place of the sound file (espeak-ng)\n"
           "  --ack-digit D           the callee confirms with key D (0-9, * or #); the\n"
           "                          message is repeated up to 3 times until then\n"
           "  --srtp MODE             encrypt the media (SRTP): off, optional (a callee that\n"
           "                          refuses is called again in clear) or required (else\n"
           "                          no media); default optional over TLS, else off\n"
           "  --help                  print this help and exit\n"
           "  --version               print the version and exit\n"
           "The password may also come from the environment variable TONECAST_PASSWORD.\n";
}

std::string CommandLineShortUsage()
{
    return "usage: tonecast [OPTION...] [--] [name [account-id [password [domain "
           "[destination [sound-file [/call]]]]]]]\n"
           "Try 'tonecast --help' for more information.\n";
}

std::string VersionText()
{
    // The literals are joined at compile time, so TONECAST_VERSION has to be a string literal.
    return "tonecast " TONECAST_VERSION "\n";
}

std::string ShellQuote(std::string_view Value)
{
    std::string Result = "'";
    for (char C : Value) {
        // The text it's becomes 'it'\''s': the first inner quote closes the string, the escaped
        // one stands outside it, and the last opens it again.
        if (C == '\'')
            Result += "'\\''";
        else
            Result += C;
    }
    // An empty Value gives a pair of quotes, which the shell passes on as an empty argument
    // instead of dropping it.
    Result += '\'';
    return Result;
}

std::string CommandFileText(std::string_view ProgramPath, const TPortSettings& Ports,
                            const std::array<std::string, FieldValueCount>& Values, bool CallAtOnce,
                            const TCallOptions& Call, std::string_view Proxy,
                            const TProviderOptions& Provider)
{
    const TPortSettings Defaults;
    // The assignment before exec puts the password into the program's environment, and exec lets
    // the program take the shell's place.
    std::string Line = std::string(PasswordVariable) + "=" + ShellQuote(Values[2]) + " exec "
        + ShellQuote(ProgramPath);
    for (const TPortOption& Option : PortOptions) {
        uint16_t Port = Ports.*(Option.Field);
        // A ring timeout of 30 adds " --ring-timeout 30"; the default of 60 adds nothing.
        if (Port != Defaults.*(Option.Field))
            Line += " " + std::string(Option.Name) + " " + std::to_string(Port);
    }
    // Zero and any other number add nothing, so the script never carries an --ipv option that
    // ParseCommandLine would refuse.
    if (Ports.IpVersion == 4 || Ports.IpVersion == 6)
        Line += " --ipv" + std::to_string(Ports.IpVersion);
    // The value is a separate argument here and in the options below, and TakeValue accepts it
    // even when it starts with "-".
    if (!Proxy.empty())
        Line += " --proxy " + ShellQuote(Proxy);
    if (Provider.Transport)
        Line += " --transport " + TransportOptionName(*Provider.Transport);
    if (!Provider.CaFile.empty())
        Line += " --ca-file " + ShellQuote(Provider.CaFile);
    const TProviderOptions Usual;
    if (Provider.Expires != Usual.Expires)
        Line += " --expires " + std::to_string(Provider.Expires);
    if (Provider.NoNat)
        Line += " --no-nat";
    if (!Provider.Stun.empty())
        Line += " --stun " + ShellQuote(Provider.Stun);
    for (const std::string& Header : Provider.Headers)
        Line += " --header " + ShellQuote(Header);
    if (!Call.SayText.empty())
        Line += " --say " + ShellQuote(Call.SayText);
    // Quoting matters here: a bare * would be expanded to file names, and a bare # would start a
    // comment that swallows the rest of the line.
    if (Call.AckDigit)
        Line += " --ack-digit " + ShellQuote(std::string(1, Call.AckDigit));
    // A mode of off is written too, because leaving the option out means that the transport
    // decides.
    if (Call.Srtp)
        Line += " --srtp " + std::string(SrtpModeName(*Call.Srtp));
    // No value is ever read as an option.
    Line += " --";
    // Empty values are written as well, or the later ones would move to other fields. Index 2 is
    // the password, already given in the environment.
    for (size_t Index = 0; Index < Values.size(); ++Index)
        Line += " " + ShellQuote(Index == 2 ? std::string() : Values[Index]);
    // After the six values this is the seventh, the place where it asks for an immediate send.
    if (CallAtOnce)
        Line += " " + std::string(CallArgument);
    return "#!/bin/sh\n" + Line + "\n";
}

void WriteCommandFile(const std::string& FileName, std::string_view Text)
{
    // Takes the error number as an argument, since calls made before the text is built may change
    // errno.
    auto CreateError = [&FileName](int Error) {
        return std::runtime_error("Cannot create file \"" + FileName + "\". "
                                  + std::strerror(Error));
    };
    // The mode given here applies only when the file is created. O_CLOEXEC keeps the descriptor
    // from programs started meanwhile.
    int File = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRWXU);
    if (File == -1)
        throw CreateError(errno);
    // An existing file keeps its old mode on open: restrict it before anything is written.
    if (::fchmod(File, S_IRWXU) == -1) {
        // Saved first, because close may overwrite errno.
        int Error = errno;
        ::close(File);
        throw CreateError(Error);
    }
    size_t Written = 0;
    // write may take fewer bytes than asked, so each round continues after those already written;
    // a call interrupted by a signal is repeated.
    while (Written < Text.size()) {
        ssize_t Count = ::write(File, Text.data() + Written, Text.size() - Written);
        if (Count < 0 && errno == EINTR)
            continue;
        // A count of zero is an error too, as the loop would otherwise make no progress and never
        // end.
        if (Count <= 0) {
            ::close(File);
            throw std::runtime_error("Stream write error");
        }
        Written += static_cast<size_t>(Count);
    }
    // Some file systems report a failed write only on close.
    if (::close(File) == -1)
        throw std::runtime_error("Stream write error");
}
