// tonecast-send's command line: the option table (the order of --help and of the manual
// page), the parsing, and the password's sources. Nothing here exits or prints: errors
// come back as values for main to report.
#pragma once

#include "delivery/Delivery.h"
#include "delivery/Retry.h"

#include <string>
#include <vector>

inline constexpr const char* ProgramName = "tonecast-send";

struct TSendOptions
{
    TDeliverySettings Base;
    std::vector<std::string> Destinations; // as given
    std::vector<std::string> Targets; // each destination in its wire form (CheckInput)
    bool ServerPortGiven = false;
    std::string PasswordFile;
    double Timeout = 0; // seconds; 0: no limit
    double Pause = 0;
    unsigned Parallel = 1;
    std::string Trace;
    bool Json = false;
    bool Quiet = false;
    TRetrySettings Retry; // --retry, --retry-delay
    bool UntilDelivered = false; // destinations in turn until one is delivered
};

// What the command line asks for.
struct TParsed
{
    enum class TAction { Send, Help, Version, Usage } Action = TAction::Usage;
    TSendOptions Options;
    std::string Error; // for Usage: one line, without the program's name
};

TParsed ParseOptions(int argc, char** argv);

std::string UsageLine();
std::string HelpText();

// The password: the first line of the password file, else TONECAST_PASSWORD. The file
// must be a regular file that only its owner (this user) can read or write, as ssh keeps
// its keys; its first line is read, from at most PasswordFileLimit bytes. False with
// Error set when it cannot be had; an unset variable gives an empty password, which
// CheckInput refuses.
inline constexpr size_t PasswordFileLimit = 4096;
bool ReadPassword(const TSendOptions& Options, std::string& Password, std::string& Error);

// Everything checked before any traffic: the account, password, domain (with its port)
// and each destination, put in their wire form in place (Options.Base, Targets). The
// faults, one English line each; none when all is well.
std::vector<std::string> CheckInput(TSendOptions& Options);
