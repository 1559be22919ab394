#include "send/Report.h"

#include "send/Options.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

std::string JsonString(std::string_view Text)
{
    std::string Out = "\"";
    for (unsigned char C : Text) {
        switch (C) {
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '\t':
            Out += "\\t";
            break;
        default:
            if (C < 0x20) {
                char Escape[8];
                std::snprintf(Escape, sizeof Escape, "\\u%04x", C);
                Out += Escape;
            } else {
                Out += static_cast<char>(C);
            }
        }
    }
    return Out + "\"";
}

std::string UtcText(std::chrono::system_clock::time_point Time)
{
    const auto Milli
        = std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Milli / 1000);
    tm Parts {};
    gmtime_r(&Seconds, &Parts);
    char Text[96];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Parts.tm_year + 1900,
                  Parts.tm_mon + 1, Parts.tm_mday, Parts.tm_hour, Parts.tm_min, Parts.tm_sec,
                  static_cast<int>(Milli % 1000));
    return Text;
}

namespace {

std::string Seconds2(double Value)
{
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2f", Value);
    return Text;
}

} // namespace

std::string JsonLine(const std::string& Destination, const TDeliveryResult& Result)
{
    const TOutcomeInfo& Info = OutcomeInfo(Result.Outcome);
    std::string Line = "{\"destination\":" + JsonString(Destination) + ",\"outcome\":"
        + JsonString(Info.JsonName) + ",\"exit_status\":" + std::to_string(Info.ExitStatus)
        + ",\"sip_status\":" + std::to_string(Result.SipStatus)
        + ",\"seconds_played\":" + Seconds2(Result.SecondsPlayed)
        + ",\"message_seconds\":" + Seconds2(Result.MessageSeconds) + ",\"answer_time\":"
        + (Result.AnswerTime ? JsonString(UtcText(*Result.AnswerTime)) : std::string("null"))
        + ",\"end_time\":" + JsonString(UtcText(Result.EndTime));
    if (!Result.Detail.empty())
        Line += ",\"detail\":" + JsonString(Result.Detail);
    return Line + "}\n";
}

TProgressWriter::TProgressWriter(bool NewQuiet)
    : Quiet(NewQuiet)
    , Terminal(::isatty(STDERR_FILENO) == 1)
{ }

void TProgressWriter::Step(const std::string& Destination, const TProgress& Progress)
{
    if (Quiet)
        return;
    std::string Text = Destination + ": " + std::string(StepInfo(Progress.Step).English);
    if (Progress.Step == TStep::Playing) {
        const long Played = std::lround(std::floor(Progress.SecondsPlayed));
        // Every few seconds as lines; every second on the live line.
        if (!Terminal && Played % 5 != 0)
            return;
        Text += " " + std::to_string(Played) + " s / "
            + std::to_string(std::lround(Progress.MessageSeconds)) + " s";
    }
    Write(Text, false);
}

void TProgressWriter::Outcome(const std::string& Destination, const TDeliveryResult& Result)
{
    if (Quiet)
        return;
    std::string Text = Destination + ": " + std::string(OutcomeInfo(Result.Outcome).English);
    if (Result.Outcome == TOutcome::Delivered || Result.Outcome == TOutcome::HungUpEarly)
        Text += " (" + std::to_string(std::lround(Result.SecondsPlayed)) + " s)";
    if (Result.Outcome == TOutcome::Rejected || Result.Outcome == TOutcome::Busy)
        Text += " (" + std::to_string(Result.SipStatus) + ")";
    if (!Result.Detail.empty())
        Text += ": " + Result.Detail;
    Write(Text, true);
}

void TProgressWriter::Finish()
{
    if (Terminal && LiveShown)
        std::fputs("\r\033[K", stderr);
    LiveShown = false;
}

void TProgressWriter::Write(const std::string& Text, bool Lasting)
{
    if (Terminal) {
        std::fprintf(stderr, "\r\033[K%s%s", Text.c_str(), Lasting ? "\n" : "");
        LiveShown = !Lasting;
    } else {
        std::fprintf(stderr, "%s: %s\n", ProgramName, Text.c_str());
    }
    std::fflush(stderr);
}
