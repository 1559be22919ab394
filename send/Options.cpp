/*
 * Turns the command line into TSendOptions, composes the help text and reads the password.
 * ParseOptions walks the arguments with getopt_long, hands each value to TakeOption, then checks
 * what only holds for the options together; it stops at the first fault and leaves the message in
 * Parsed.Error. CheckInput works on the options so filled: it judges the account settings, reads
 * the destinations into Options.Targets and collects the faults in a list. OptionTexts is the one
 * table behind both parser and help. ReadPassword hands the password back through its own argument
 * and does not put it in the options.
 */
#include "send/Options.h"

#include "delivery/Outcome.h"
#include "delivery/Settings.h"
#include "delivery/StunBinding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// One command-line option. ParseOptions turns the row into a getopt_long entry, and HelpText turns
// it into help lines.
struct TOptionText
{
    const char* Name;
    // What getopt_long returns for this option and what TakeOption switches on, so a new row needs
    // a case there.
    int Key;
    int HasArgument;
    // The placeholder shown in the help; null for an option that takes no value, in step with
    // HasArgument.
    const char* Argument;
    // Further lines within the text bring their own 24 spaces, because HelpText only places the
    // first one.
    const char* Help;
};

enum : int {
    // Numbering begins above the range of a char, so that no key can equal the ':' and '?' that
    // getopt_long returns for its own errors.
    OptAccount = 256,
    OptDomain,
    OptTo,
    OptName,
    OptPasswordFile,
    OptServerPort,
    OptProxy,
    OptTransport,
    OptCaFile,
    OptExpires,
    OptNoNat,
    OptIpv4,
    OptIpv6,
    OptStun,
    OptHeader,
    OptSipPort,
    OptRtpPort,
    OptSrtp,
    OptRingTimeout,
    OptTimeout,
    OptPause,
    OptParallel,
    OptTrace,
    OptJson,
    OptQuiet,
    OptRequireEvidence,
    OptAckDigit,
    OptRepeat,
    OptGap,
    OptLeadIn,
    OptRetry,
    OptRetryDelay,
    OptUntilDelivered,
    OptSay,
    OptVoice,
    OptTtsCommand,
    OptHelp,
    OptVersion,
};

// clang-format off
const TOptionText OptionTexts[] = {
    { "account", OptAccount, required_argument, "ID", "SIP account id (user part), required" },
    { "domain", OptDomain, required_argument, "DOMAIN", "SIP domain; its server is sent everything, required" },
    { "to", OptTo, required_argument, "DEST", "destination (number, user or SIP URI); repeat for several" },
    { "name", OptName, required_argument, "TEXT", "display name (default \"Anonymous\")" },
    { "password-file", OptPasswordFile, required_argument, "FILE", "read the password (or {HA1}) from the first line of FILE;\n"
      "                        otherwise from the environment variable TONECAST_PASSWORD" },
    { "server-port", OptServerPort, required_argument, "N", "port of the SIP server (default: the domain's DNS SRV\n"
      "                        records, else 5060)" },
    { "proxy", OptProxy, required_argument, "URI", "send every request through this outbound proxy\n"
      "                        (e.g. sip:proxy.example.net:5070;lr); the domain stays\n"
      "                        the registrar" },
    { "transport", OptTransport, required_argument, "udp|tcp|tls", "SIP over this transport (default: the domain's DNS NAPTR\n"
      "                        and SRV records, else UDP; a sips: domain is TLS). TCP for\n"
      "                        providers that do not answer UDP, TLS (port 5061) for\n"
      "                        those that require encryption" },
    { "ca-file", OptCaFile, required_argument, "FILE", "check a TLS server's certificate against the CA\n"
      "                        certificates in FILE (PEM) instead of the system's" },
    { "expires", OptExpires, required_argument, "S", "registration lifetime asked for, in seconds (default 1800);\n"
      "                        a registrar's 423 raises it to its minimum" },
    { "no-nat", OptNoNat, no_argument, nullptr, "keep this host's own address in Contact and SDP, even when\n"
      "                        the registrar saw another (a NAT)" },
    { "ipv4", OptIpv4, no_argument, nullptr, "use IPv4 only: servers located by IPv6 address are left out" },
    { "ipv6", OptIpv6, no_argument, nullptr, "use IPv6 only: servers located by IPv4 address are left out" },
    { "stun", OptStun, required_argument, "HOST[:PORT]", "ask this STUN server (port 3478 by default) for the public\n"
      "                        address and port of the RTP socket, and offer those" },
    { "header", OptHeader, required_argument, "'NAME: VALUE'", "add this header to the INVITE (repeatable), e.g.\n"
      "                        'P-Asserted-Identity: <sip:+33123456789@example.net>'" },
    { "sip-port", OptSipPort, required_argument, "N", "local SIP port (default 0: any free port)" },
    { "rtp-port", OptRtpPort, required_argument, "N", "local RTP port, RTCP on N + 1 (default: any free pair)" },
    { "srtp", OptSrtp, required_argument, "MODE", "encrypt the media (SRTP, keys in the SDP): off, optional (a\n"
      "                        callee that refuses is called again in clear) or required\n"
      "                        (else no-media, 11); default optional over TLS, else off.\n"
      "                        Keys go over SIP in clear only with required" },
    { "ring-timeout", OptRingTimeout, required_argument, "S", "CANCEL an unanswered call after S seconds (default 60; 0: never)" },
    { "timeout", OptTimeout, required_argument, "S", "give each destination at most S seconds in all (default: no limit)" },
    { "pause", OptPause, required_argument, "S", "wait S seconds between one destination and the next (default 0)" },
    { "parallel", OptParallel, required_argument, "N", "up to N destinations at once, each with its own ports (default 1)" },
    { "trace", OptTrace, required_argument, "FILE|-", "write every SIP datagram sent and received, with time and\n"
      "                        addresses, to FILE (- for standard output)" },
    { "json", OptJson, no_argument, nullptr, "one JSON object per destination on standard output" },
    { "require-evidence", OptRequireEvidence, no_argument, nullptr, "a message played whole with nothing back from the callee (no\n"
      "                        RTCP receiver report, no RTP) ends unconfirmed (13)" },
    { "ack-digit", OptAckDigit, required_argument, "D", "the callee confirms with key D (0-9, * or #); the message\n"
      "                        repeats until then (--repeat, default 3); never: 14" },
    { "repeat", OptRepeat, required_argument, "N", "play the message N times (default 1; 3 with --ack-digit)" },
    { "gap", OptGap, required_argument, "S", "S seconds of silence between two plays (default 1)" },
    { "lead-in", OptLeadIn, required_argument, "S", "S seconds of silence before the first play (default 0)" },
    { "retry", OptRetry, required_argument, "N", "call a destination again up to N times when busy, unanswered,\n"
      "                        unreachable or refused with 503 (default 0)" },
    { "retry-delay", OptRetryDelay, required_argument, "S", "wait S seconds before each retry, or a 503's Retry-After\n"
      "                        (default 60)" },
    { "until-delivered", OptUntilDelivered, no_argument, nullptr, "call the destinations one after the other until one is\n"
      "                        delivered; the rest are skipped" },
    { "say", OptSay, required_argument, "TEXT", "speak TEXT (espeak-ng, run apart) in place of FILE" },
    { "voice", OptVoice, required_argument, "NAME", "the voice of --say (default from the locale: fr, or en)" },
    { "tts-command", OptTtsCommand, required_argument, "CMD", "speak with CMD in place of espeak-ng: the text on its\n"
      "                        standard input, a WAV file on its standard output" },
    { "quiet", OptQuiet, no_argument, nullptr, "no progress on standard error" },
    { "help", OptHelp, no_argument, nullptr, "show this help and exit" },
    { "version", OptVersion, no_argument, nullptr, "show the version and exit" },
};
// clang-format on

std::optional<uint16_t> ReadPort(const char* Name, const char* Text, uint32_t Lowest,
                                 uint32_t Highest, std::string& Error)
{
    char* End = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // value would spoil the test.
    errno = 0;
    const unsigned long Value = std::strtoul(Text, &End, 10);
    // The whole text must be a number: an empty one fails on its first character, and "5060x"
    // leaves End at the x. The minus sign is refused apart because strtoul accepts it and wraps
    // the value round. The range comes from the caller, since 0 is a choice for some ports and not
    // for others.
    if (!*Text || *End || errno || Text[0] == '-' || Value < Lowest || Value > Highest) {
        Error = std::string("--") + Name + ": invalid port number \"" + Text + "\"";
        return std::nullopt;
    }
    return static_cast<uint16_t>(Value);
}

std::optional<double> ReadSeconds(const char* Name, const char* Text, std::string& Error)
{
    char* End = nullptr;
    errno = 0;
    const double Value = std::strtod(Text, &End);
    // strtod also reads "inf" and "nan", which isfinite turns away. The upper limit is 365 days,
    // or 31,536,000 s; in milliseconds that is far within int64_t, so Milliseconds cannot overflow
    // on a value accepted here.
    if (!*Text || *End || errno || !std::isfinite(Value) || Value < 0 || Value > 86400 * 365) {
        Error = std::string("--") + Name + ": invalid number of seconds \"" + Text + "\"";
        return std::nullopt;
    }
    return Value;
}

// Rounds to the nearest millisecond instead of cutting: 1.5 gives 1500 and 0.0006 gives 1.
std::chrono::milliseconds Milliseconds(double Seconds)
{
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(Seconds * 1000)));
}

// A password typed on the command line would show in every local user's process list,
// and getopt would take "--password" for an abbreviation of "--password-file" and name
// the password as a file in its error. Refused before anything reads it.
bool PasswordOnCommandLine(int argc, char** argv)
{
    // The scan ends at "--", after which getopt_long sees no options either. It looks at every
    // argument before that, so an option's separate value that begins with "--pass" is refused as
    // well.
    for (int Index = 1; Index < argc && std::strcmp(argv[Index], "--") != 0; ++Index) {
        const std::string_view Argument = argv[Index];
        // The name ends before the equals sign, or is the whole argument without one.
        // "--password=abc" gives "--password" and is refused, while "--password-file=key.txt"
        // gives exactly the one name let through.
        const std::string_view Name = Argument.substr(0, Argument.find('='));
        if (Name.size() > 2 && Name.starts_with("--pass") && Name != "--password-file")
            return true;
    }
    return false;
}

// Reads one option's value into Options; false with Error set when it is refused.
bool TakeOption(int Key, const char* Value, TSendOptions& Options, std::string& Error)
{
    // A single-valued option given twice keeps its last value, while --to and --header add to
    // their lists. Value is null for options without an argument, and their cases do not touch it.
    switch (Key) {
    case OptAccount:
        Options.Base.AccountId = Value;
        return true;
    case OptDomain:
        Options.Base.Domain = Value;
        return true;
    case OptTo:
        // Kept as typed; CheckInput reads it later, so that faults in several destinations can be
        // reported together.
        Options.Destinations.emplace_back(Value);
        return true;
    case OptName:
        Options.Base.DisplayName = Value;
        return true;
    case OptPasswordFile:
        Options.PasswordFile = Value;
        return true;
    case OptTrace:
        Options.Trace = Value;
        return true;
    case OptJson:
        Options.Json = true;
        return true;
    case OptQuiet:
        Options.Quiet = true;
        return true;
    case OptRequireEvidence:
        Options.Base.RequireEvidence = true;
        return true;
    case OptUntilDelivered:
        Options.UntilDelivered = true;
        return true;
    case OptAckDigit:
        // The length is tested first: an empty value or "12" is refused before its first character
        // is looked at.
        if (std::strlen(Value) != 1 || !IsAckDigit(Value[0])) {
            Error = std::string("--ack-digit: \"") + Value + "\" is not a key (0-9, * or #)";
            return false;
        }
        Options.Base.AckDigit = Value[0];
        return true;
    case OptRepeat:
    case OptRetry: {
        char* End = nullptr;
        errno = 0;
        const unsigned long Count = std::strtoul(Value, &End, 10);
        // Both options share the parsing and differ in the lowest count: --retry 0 means a single
        // attempt and is accepted, while --repeat 0 would play nothing and is refused.
        const bool Repeat = Key == OptRepeat;
        if (!*Value || *End || errno || Value[0] == '-' || Count < (Repeat ? 1u : 0u)
            || Count > 1000) {
            Error = std::string(Repeat ? "--repeat" : "--retry") + ": invalid count \"" + Value
                + "\"";
            return false;
        }
        if (Repeat)
            Options.Base.Repeat = Count;
        else
            Options.Retry.Retries = static_cast<int>(Count);
        return true;
    }
    case OptGap:
    case OptLeadIn:
    case OptRetryDelay: {
        // The name is passed on only for the error message, so this chain has to follow the case
        // labels above.
        const auto Seconds = ReadSeconds(Key == OptGap          ? "gap"
                                             : Key == OptLeadIn ? "lead-in"
                                                                : "retry-delay",
                                         Value, Error);
        if (!Seconds)
            return false;
        // The gap and the lead-in stay in seconds as a double, whereas the retry delay is held in
        // milliseconds.
        if (Key == OptGap)
            Options.Base.GapSeconds = *Seconds;
        else if (Key == OptLeadIn)
            Options.Base.LeadInSeconds = *Seconds;
        else
            Options.Retry.Delay = Milliseconds(*Seconds);
        return true;
    }
    case OptSay:
        // ParseOptions recognises --say by Speech.Text not being empty. An empty text let through
        // here would look as if the option had not been given.
        if (!*Value) {
            Error = "--say: the text is empty";
            return false;
        }
        Options.Base.Speech.Text = Value;
        return true;
    case OptVoice:
        Options.Base.Speech.Voice = Value;
        return true;
    case OptTtsCommand:
        Options.Base.Speech.Command = Value;
        return true;
    case OptServerPort:
    case OptSipPort:
    case OptRtpPort: {
        // Port 0 is allowed only for SIP, where it asks for any free port. RTP ends at 65534
        // because RTCP needs the port above it.
        const auto Port = Key == OptServerPort ? ReadPort("server-port", Value, 1, 65535, Error)
            : Key == OptSipPort                ? ReadPort("sip-port", Value, 0, 65535, Error)
                                               : ReadPort("rtp-port", Value, 1, 65534, Error);
        if (!Port)
            return false;
        // Once set it stays set whatever option follows. CheckInput passes it on, as the value of
        // ServerPort alone does not tell whether it was typed.
        Options.ServerPortGiven = Options.ServerPortGiven || Key == OptServerPort;
        (Key == OptServerPort    ? Options.Base.ServerPort
             : Key == OptSipPort ? Options.Base.SipPort
                                 : Options.Base.RtpPort)
            = *Port;
        return true;
    }
    case OptProxy: {
        // Parsed only to refuse a bad URI early; the result is dropped and the text itself is
        // stored.
        TProxyURI Proxy;
        if (!ReadProxyURI(Value, Proxy)) {
            Error = std::string("--proxy: not a sip: URI \"") + Value + "\"";
            return false;
        }
        Options.Base.Proxy = Value;
        return true;
    }
    case OptTransport:
        Options.Base.Transport = ReadTransportOption(Value);
        // An empty optional means the word was not recognised. It also stands in Options by then,
        // but ParseOptions stops at the error.
        if (!Options.Base.Transport) {
            Error = std::string("--transport: not udp, tcp or tls \"") + Value + "\"";
            return false;
        }
        return true;
    case OptCaFile:
        // Tests only that the file can be read, so that a wrong path is reported before any call
        // is made; the certificates in it are not looked at here.
        if (::access(Value, R_OK) != 0) {
            Error
                = std::string("--ca-file: cannot read \"") + Value + "\": " + std::strerror(errno);
            return false;
        }
        Options.Base.CaFile = Value;
        return true;
    case OptExpires: {
        char* End = nullptr;
        const unsigned long Seconds = std::strtoul(Value, &End, 10);
        // errno is not needed: on overflow strtoul returns ULONG_MAX, which lies above the limit
        // of 2,147,483,647. The limit also makes the cast to uint32_t lossless.
        if (!*Value || *End || Value[0] == '-' || Seconds < 1 || Seconds > 0x7FFFFFFFul) {
            Error = std::string("--expires: invalid number of seconds \"") + Value + "\"";
            return false;
        }
        Options.Base.Expires = static_cast<uint32_t>(Seconds);
        return true;
    }
    case OptNoNat:
        Options.Base.NoNat = true;
        return true;
    case OptIpv4:
    case OptIpv6: {
        const int Family = Key == OptIpv4 ? AF_INET : AF_INET6;
        // AF_UNSPEC stands for neither option given so far. Repeating the same option passes, and
        // only the other one is refused.
        if (Options.Base.Family != AF_UNSPEC && Options.Base.Family != Family) {
            Error = "--ipv4 and --ipv6 exclude each other";
            return false;
        }
        Options.Base.Family = Family;
        return true;
    }
    case OptSrtp:
        Options.Base.Srtp = ReadSrtpMode(Value);
        if (!Options.Base.Srtp) {
            Error = std::string("--srtp: \"") + Value + "\" is not off, optional or required";
            return false;
        }
        return true;
    case OptStun: {
        // Host and Port serve the check alone; the text is stored as typed and Why supplies the
        // reason in the message.
        std::string Host, Why;
        uint16_t Port = 0;
        if (!ReadStunServer(Value, Host, Port, Why)) {
            Error = std::string("--stun: \"") + Value + "\": " + Why;
            return false;
        }
        Options.Base.Stun = Value;
        return true;
    }
    case OptHeader: {
        std::string Line, Why;
        if (!ReadUserHeader(Value, Line, Why)) {
            Error = "--header: " + Why;
            return false;
        }
        // What is stored is the line that ReadUserHeader produced, not the raw argument.
        Options.Base.Headers.push_back(Line);
        return true;
    }
    case OptRingTimeout:
    case OptTimeout:
    case OptPause: {
        const auto Seconds = ReadSeconds(Key == OptRingTimeout   ? "ring-timeout"
                                             : Key == OptTimeout ? "timeout"
                                                                 : "pause",
                                         Value, Error);
        if (!Seconds)
            return false;
        // Only the ring time-out is converted here. TBatch converts Timeout and Pause itself when
        // it arms its timers, and compares both with 0 to see whether they apply.
        if (Key == OptRingTimeout)
            Options.Base.RingTimeout = Milliseconds(*Seconds);
        else
            (Key == OptTimeout ? Options.Timeout : Options.Pause) = *Seconds;
        return true;
    }
    case OptParallel: {
        char* End = nullptr;
        const unsigned long Count = std::strtoul(Value, &End, 10);
        // As with --expires, an overflowing number becomes ULONG_MAX and fails the upper limit, so
        // errno is not consulted.
        if (!*Value || *End || Value[0] == '-' || Count < 1 || Count > 1024) {
            Error = std::string("--parallel: invalid count \"") + Value + "\"";
            return false;
        }
        Options.Parallel = static_cast<unsigned>(Count);
        return true;
    }
    // Reached by a key that has a row in OptionTexts but no case above; --help and --version are
    // dealt with in ParseOptions before this is called.
    default:
        Error = "unknown option";
        return false;
    }
}

// What is required, and what only holds together.
bool CheckTogether(const TSendOptions& Options, bool HaveAccount, bool HaveDomain,
                   std::string& Error)
{
    // The flags say that the option was present, not that its value is usable; the account
    // settings are judged in CheckInput.
    if (!HaveAccount)
        Error = "--account is required";
    else if (!HaveDomain)
        Error = "--domain is required";
    else if (Options.Destinations.empty())
        Error = "at least one --to is required";
    // Right only when Error was empty on entry, which holds because ParseOptions returns at the
    // first error. CheckPorts relies on the same.
    return Error.empty();
}

// The ports that --parallel adds must fit.
bool CheckPorts(const TSendOptions& Options, std::string& Error)
{
    // Counts the places as TBatch numbers them, from 0. With --sip-port 65530, six places end at
    // 65535 and fit, and a seventh does not. With --rtp-port 65530, three places use 65530, 65532
    // and 65534, the last with RTCP on 65535. The test goes by --parallel even when there are
    // fewer destinations.
    if (Options.Base.SipPort != 0 && Options.Base.SipPort + Options.Parallel - 1 > 65535)
        Error = "--sip-port: no room for the ports of --parallel";
    else if (Options.Base.RtpPort != 0 && Options.Base.RtpPort + 2 * (Options.Parallel - 1) > 65534)
        Error = "--rtp-port: no room for the ports of --parallel";
    return Error.empty();
}

} // namespace

std::string UsageLine()
{
    return std::string("usage: ") + ProgramName
        + " [OPTIONS] --account ID --domain DOMAIN --to DEST [--to DEST ...] FILE|--say TEXT\n";
}

std::string HelpText()
{
    std::string Text = UsageLine();
    Text += "Delivers the recorded message in FILE (WAV, MP3, FLAC, Ogg, Opus, AIFF) to each\n"
            "destination over SIP: register, call, play the message, hang up, un-register.\n"
            "\nOptions:\n";
    for (const TOptionText& Option : OptionTexts) {
        std::string Left = std::string("  --") + Option.Name;
        if (Option.Argument)
            Left += std::string(" ") + Option.Argument;
        // The help text begins in column 24. "  --password-file FILE" has 22 characters and is
        // padded; "  --header 'NAME: VALUE'" has 24, which would leave no gap, so its help starts
        // on the next line.
        if (Left.size() < 24)
            Left.resize(24, ' ');
        else
            Left += "\n" + std::string(24, ' ');
        Text += Left + Option.Help + "\n";
    }
    Text += "\nExit status (the first destination not delivered, else 0; with\n"
            "--until-delivered 0 when one was delivered, else the last one's):\n";
    for (const TOutcomeInfo& Row : OutcomeTable) {
        char Line[320];
        // A negative status marks an outcome that has no exit status of its own, shown as a dash.
        const std::string Status = Row.ExitStatus < 0 ? " -" : std::to_string(Row.ExitStatus);
        std::snprintf(Line, sizeof Line, "  %2s  %-16s %s\n", Status.c_str(),
                      std::string(Row.JsonName).c_str(), std::string(Row.When).c_str());
        Text += Line;
    }
    return Text;
}

TParsed ParseOptions(int argc, char** argv)
{
    TParsed Parsed;
    // Must come before getopt_long, which would otherwise accept the abbreviation and take the
    // password for a file name.
    if (PasswordOnCommandLine(argc, argv)) {
        Parsed.Error = "the password is never given on the command line: use "
                       "--password-file FILE or TONECAST_PASSWORD";
        return Parsed;
    }
    std::vector<option> Long;
    for (const TOptionText& Option : OptionTexts)
        Long.push_back({ Option.Name, Option.HasArgument, nullptr, Option.Key });
    // getopt_long finds the end of the list by a row of zeros.
    Long.push_back({ nullptr, 0, nullptr, 0 });

    TSendOptions& Options = Parsed.Options;
    bool HaveAccount = false, HaveDomain = false;
    // Keeps getopt_long from printing messages itself; they are composed below and returned in
    // Parsed.Error.
    opterr = 0;
    // With glibc, 0 rather than 1 makes getopt start afresh, so a second call does not continue
    // inside an earlier argument list.
    optind = 0;
    for (;;) {
        int Index = 0;
        // There are no short options. The leading colon makes a missing value come back as ':'
        // instead of '?', which lets the two messages differ.
        const int Key = getopt_long(argc, argv, ":", Long.data(), &Index);
        if (Key == -1)
            break;
        // Ends the parsing at once: later arguments are not read and the required options are not
        // asked for, but a fault in an earlier option has already returned.
        if (Key == OptHelp || Key == OptVersion) {
            Parsed.Action = Key == OptHelp ? TParsed::TAction::Help : TParsed::TAction::Version;
            return Parsed;
        }
        if (Key == ':') {
            // optind has moved past the option by now, so the one at fault stands just before it.
            Parsed.Error = std::string("option ") + argv[optind - 1] + " needs a value";
            return Parsed;
        }
        if (Key == '?') {
            Parsed.Error = std::string("unknown option ") + argv[optind - 1];
            return Parsed;
        }
        HaveAccount = HaveAccount || Key == OptAccount;
        HaveDomain = HaveDomain || Key == OptDomain;
        if (!TakeOption(Key, optarg, Options, Parsed.Error))
            return Parsed;
    }
    if (!CheckTogether(Options, HaveAccount, HaveDomain, Parsed.Error))
        return Parsed;
    const bool Speaking = !Options.Base.Speech.Text.empty();
    // glibc moves the non-option arguments behind the options, so FILE may stand anywhere and
    // those left over start at optind. With --say none may be left, otherwise exactly one: optind
    // 7 with argc 8 is right, and argc 9 means a second file.
    if (Speaking ? optind != argc : optind + 1 != argc) {
        Parsed.Error = Speaking ? "--say takes the place of FILE: give one or the other"
            : optind == argc    ? "the sound FILE is missing"
                                : "only one sound FILE is taken";
        return Parsed;
    }
    if (!Speaking && (!Options.Base.Speech.Voice.empty() || !Options.Base.Speech.Command.empty())) {
        Parsed.Error = "--voice and --tts-command go with --say";
        return Parsed;
    }
    // On a delivered destination TBatch skips only those not yet begun; others already running
    // beside it would still be called.
    if (Options.UntilDelivered && Options.Parallel > 1) {
        Parsed.Error = "--until-delivered calls one destination at a time: not with --parallel";
        return Parsed;
    }
    // Only now is argv[optind] known to exist, after the count above.
    if (!Speaking)
        Options.Base.SoundFile = argv[optind];
    else if (Options.Base.Speech.Voice.empty())
        Options.Base.Speech.Voice = DefaultVoice();
    // Waits until all options are read, because --parallel may follow the port options it has to
    // fit.
    if (!CheckPorts(Options, Parsed.Error))
        return Parsed;
    Parsed.Action = TParsed::TAction::Send;
    return Parsed;
}

bool ReadPassword(const TSendOptions& Options, std::string& Password, std::string& Error)
{
    // Without a file the environment is the source. An unset variable is not an error here: the
    // result is true and Password stays as the caller passed it.
    if (Options.PasswordFile.empty()) {
        if (const char* Value = std::getenv("TONECAST_PASSWORD"))
            Password = Value;
        return true;
    }
    const std::string Prefix = "--password-file \"" + Options.PasswordFile + "\": ";
    // Non-blocking: a FIFO or a device is refused after fstat instead of waited on.
    const int File
        = ::open(Options.PasswordFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (File == -1) {
        Error = Prefix + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on each of the returns below, whether the read succeeds or fails.
    struct TClose
    {
        int Descriptor;
        ~TClose() { ::close(Descriptor); }
    } Close { File };
    struct stat Status
    {
    };
    // Asks about the open descriptor and not the path, so the type, owner and mode belong to the
    // very file that is read, even if the name is replaced meanwhile.
    if (::fstat(File, &Status) != 0) {
        Error = Prefix + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(Status.st_mode)) {
        Error = Prefix + "not a regular file";
        return false;
    }
    // The mask 077 covers all rights of group and others: 0640 leaves 040 and is refused, while
    // 0600 and 0400 leave 0.
    if (Status.st_uid != ::geteuid() || (Status.st_mode & 077) != 0) {
        char Mode[8];
        std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Status.st_mode & 07777));
        Error = Prefix
            + (Status.st_uid != ::geteuid() ? "owned by another user"
                                            : std::string("mode ") + Mode + " lets others read it")
            + ": it must be yours and readable by you only (chmod 600)";
        return false;
    }
    // The buffer starts out as NUL bytes, so a search for the line end cannot hit anything beyond
    // what was read.
    std::string Text(PasswordFileLimit, '\0');
    size_t Got = 0;
    while (Got < Text.size()) {
        const ssize_t Count = ::read(File, Text.data() + Got, Text.size() - Got);
        // A signal may interrupt the read before any byte arrives; that is no failure and is tried
        // again.
        if (Count < 0 && errno == EINTR)
            continue;
        if (Count < 0) {
            Error = Prefix + std::strerror(errno);
            return false;
        }
        if (Count == 0)
            break;
        Got += static_cast<size_t>(Count);
        // Stops once the first line is complete. Without a line end find returns npos, which is
        // greater than any Got.
        if (Text.find('\n') < Got)
            break;
    }
    Text.resize(Got);
    const size_t End = Text.find('\n');
    // A full buffer without a line end is refused rather than cut, since a shortened password
    // would only fail later at the server. A file of exactly PasswordFileLimit bytes with no line
    // end is refused too, because the loop ends before it sees the end of the file.
    if (End == std::string::npos && Got == PasswordFileLimit) {
        Error = Prefix + "the first line is longer than " + std::to_string(PasswordFileLimit)
            + " bytes";
        return false;
    }
    // Without a line end End is npos, and substr takes everything up to the end of the file.
    Password = Text.substr(0, End);
    // Removes the carriage return left by a CR LF line end. Other characters, spaces included,
    // belong to the password.
    if (!Password.empty() && Password.back() == '\r')
        Password.pop_back();
    if (Password.empty()) {
        Error = Prefix + "the first line is empty";
        return false;
    }
    return true;
}

std::vector<std::string> CheckInput(TSendOptions& Options)
{
    std::vector<std::string> Faults;
    // Faults are gathered instead of stopping at the first, so that one run can show them all.
    for (TSettingsFault& Fault : CheckAccountSettings(Options.Base, Options.ServerPortGiven))
        Faults.push_back(std::move(Fault.English));
    // Emptied first, so that a repeated call does not append the same targets again.
    Options.Targets.clear();
    for (const std::string& Destination : Options.Destinations) {
        std::string Why;
        // A destination that cannot be read adds a fault and no target, which shifts the targets
        // behind it. TBatch uses one index for Destinations and Targets, so the options are fit
        // for it only when the returned list is empty.
        if (auto Target = ReadDestination(Destination, Why))
            Options.Targets.push_back(std::move(*Target));
        else
            Faults.push_back(Why);
    }
    return Faults;
}
