/*
 * Turns a delivery's result and its progress into text: a one-line JSON record for programs, and
 * lines on stderr for people. JsonLine builds the record from the string, time and number helpers
 * above it and returns it without printing. In the progress writer, Step and Outcome only compose
 * text; Write puts it out as log lines, as a single live line or as one row per destination. Rows,
 * RowCount and LiveShown carry the screen's state between calls, and no lock is taken here, so
 * calls must not overlap. Finish belongs after the last of them.
 */
#include "send/Report.h"

#include "send/Options.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// The length of the well-formed UTF-8 sequence at the start of Text (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), 0 when there is none.
size_t Utf8Length(std::string_view Text)
{
    const auto Byte = [&](size_t At) { return static_cast<unsigned char>(Text[At]); };
    // Text must not be empty, since its first byte is read unchecked; the loop in JsonString
    // ensures that.
    const unsigned char Lead = Byte(0);
    size_t Length = 0;
    // Low and High bound the second byte only. Some lead bytes narrow them below; later bytes take
    // the full range 0x80 to 0xbf.
    unsigned char Low = 0x80, High = 0xbf;
    if (Lead < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out, as they could only begin overlong forms of ASCII. They end in
    // the last branch, with stray continuation bytes.
    if (Lead >= 0xc2 && Lead <= 0xdf)
        Length = 2;
    else if (Lead >= 0xe0 && Lead <= 0xef) {
        Length = 3;
        // After 0xe0 a second byte below 0xa0 would encode less than U+0800, which fits in two
        // bytes; after 0xed one above 0x9f would give a surrogate.
        Low = Lead == 0xe0 ? 0xa0 : 0x80;
        High = Lead == 0xed ? 0x9f : 0xbf;
    } else if (Lead >= 0xf0 && Lead <= 0xf4) {
        Length = 4;
        // 0xf0 0x90 begins at U+10000, the first character that needs four bytes, and 0xf4 0x8f
        // ends at U+10FFFF.
        Low = Lead == 0xf0 ? 0x90 : 0x80;
        High = Lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size test has to come first: it keeps the reads of later bytes inside Text and makes a
    // sequence cut off at the end count as malformed.
    if (Text.size() < Length || Byte(1) < Low || Byte(1) > High)
        return 0;
    for (size_t At = 2; At < Length; ++At)
        if (Byte(At) < 0x80 || Byte(At) > 0xbf)
            return 0;
    return Length;
}

} // namespace

std::string JsonString(std::string_view Text)
{
    std::string Out = "\"";
    for (size_t At = 0; At < Text.size();) {
        const auto C = static_cast<unsigned char>(Text[At]);
        const size_t Length = Utf8Length(Text.substr(At));
        if (Length == 0) {
            // A byte that is not UTF-8 cannot stand in a JSON text: the replacement
            // character takes its place.
            Out += "\\ufffd";
            // Only one byte is skipped, so that a valid character right after a broken sequence
            // survives: the bytes e2 82 41 give two replacement characters and then "A".
            ++At;
            continue;
        }
        if (Length > 1) {
            Out.append(Text.substr(At, Length));
            At += Length;
            continue;
        }
        ++At;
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
            // With the cases above, this leaves no raw ASCII control character in the result, so a
            // newline in the input cannot split a record that must stay on one line.
            if (C < 0x20 || C == 0x7f) {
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
    // The count is split into whole seconds and a remainder: 1500 ms gives second 1 and ".500".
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

// The decimal mark follows LC_NUMERIC; the JSON numbers need it to be a point.
std::string Seconds2(double Value)
{
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2f", Value);
    return Text;
}

} // namespace

// Values that are not known are written as null, so their keys stay present; only "detail" is left
// out when empty. The record ends with its own newline.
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
    // Three states: no value gives null, which keeps "not known" apart from false.
    Line += ",\"unregistered\":"
        + std::string(!Result.Unregistered       ? "null"
                          : *Result.Unregistered ? "true"
                                                 : "false");
    Line += ",\"frames_sent\":" + std::to_string(Result.FramesSent)
        + ",\"frames_failed\":" + std::to_string(Result.FramesFailed)
        + ",\"repetitions_played\":" + std::to_string(Result.RepetitionsPlayed)
        + ",\"evidence\":" + JsonString(Result.Evidence.empty() ? "none" : Result.Evidence)
        + ",\"callee_media\":" + (Result.CalleeMedia ? "true" : "false") + ",\"media_encryption\":"
        + JsonString(Result.MediaEncrypted ? "srtp" : "none") + ",\"receiver_report\":";
    if (const auto& Report = Result.ReceiverReport) {
        char Text[200];
        // The object is left open after "round_trip_ms", because its value may be a number or
        // null; the closing brace follows once that is added.
        std::snprintf(Text, sizeof Text,
                      "{\"cumulative_lost\":%d,\"fraction_lost\":%.4f,\"jitter_ms\":%.2f,"
                      "\"round_trip_ms\":",
                      static_cast<int>(Report->CumulativeLost), Report->FractionLost,
                      Report->JitterMs);
        Line += Text;
        if (Report->RoundTripMs) {
            std::snprintf(Text, sizeof Text, "%.2f", *Report->RoundTripMs);
            Line += Text;
        } else {
            Line += "null";
        }
        Line += "}";
    } else {
        Line += "null";
    }
    Line += ",\"acknowledged\":"
        + std::string(!Result.Acknowledged       ? "null"
                          : *Result.Acknowledged ? "true"
                                                 : "false")
        + ",\"ack_digit\":"
        + (Result.AckDigit ? JsonString(std::string(1, Result.AckDigit)) : std::string("null"))
        + ",\"ack_time\":"
        + (Result.AckTime ? JsonString(UtcText(*Result.AckTime)) : std::string("null"))
        + ",\"digits\":" + JsonString(Result.Digits)
        + ",\"attempts\":" + std::to_string(Result.Attempts) + ",\"transport\":"
        + (Result.Transport.empty() ? std::string("null") : JsonString(Result.Transport));
    if (!Result.Detail.empty())
        Line += ",\"detail\":" + JsonString(Result.Detail);
    return Line + "}\n";
}

TProgressWriter::TProgressWriter(bool NewQuiet, bool NewSeveralAtOnce)
    : Quiet(NewQuiet)
    , Terminal(::isatty(STDERR_FILENO) == 1)
    , SeveralAtOnce(NewSeveralAtOnce)
{ }

void TProgressWriter::Step(size_t Index, const std::string& Label, const TProgress& Progress)
{
    if (Quiet)
        return;
    std::string Text = std::string(StepInfo(Progress.Step).English);
    if (Progress.Attempt > 1)
        Text = "attempt " + std::to_string(Progress.Attempt) + ": " + Text;
    if (Progress.Step == TStep::Playing) {
        // Rounded before the test: off a terminal, 4.6 counts as 5 and is printed, while 7.2
        // counts as 7 and is dropped.
        const long Played = std::lround(Progress.SecondsPlayed);
        // Every few seconds as lines; every second on a live line.
        if (!Terminal && Played % 5 != 0)
            return;
        Text += " " + std::to_string(Played) + " s / "
            + std::to_string(std::lround(Progress.MessageSeconds)) + " s";
    }
    Write(Index, Label, Text, false);
}

void TProgressWriter::Outcome(size_t Index, const std::string& Label, const TDeliveryResult& Result)
{
    if (Quiet)
        return;
    std::string Text = std::string(OutcomeInfo(Result.Outcome).English);
    if (Result.Outcome == TOutcome::Delivered || Result.Outcome == TOutcome::HungUpEarly)
        Text += " (" + std::to_string(std::lround(Result.SecondsPlayed)) + " s)";
    if (Result.Outcome == TOutcome::Rejected || Result.Outcome == TOutcome::Busy)
        Text += " (" + std::to_string(Result.SipStatus) + ")";
    // Acknowledged may hold no value; the comparison is true only for a value that is true, so
    // neither an absent nor a false one adds a key.
    if (Result.Acknowledged == true)
        Text += std::string(", confirmed with key ") + Result.AckDigit;
    if (Result.Attempts > 1)
        Text += " after " + std::to_string(Result.Attempts) + " attempts";
    if (!Result.Detail.empty())
        Text += ": " + PrintableText(Result.Detail);
    // The outcome table's one line of what to try, after what happened.
    if (const std::string_view Hint = OutcomeInfo(Result.Outcome).HintEnglish; !Hint.empty())
        Text += " (" + std::string(Hint) + ")";
    Write(Index, Label, Text, true);
}

void TProgressWriter::Finish()
{
    // Clears a live line that no lasting text has replaced, so that later output does not start
    // behind it. The row form never sets LiveShown, and its rows stay on the screen.
    if (Terminal && LiveShown)
        std::fputs("\r\033[K", stderr);
    LiveShown = false;
}

void TProgressWriter::Write(size_t Index, const std::string& Label, const std::string& Text,
                            bool Lasting)
{
    const std::string Line = PrintableText(Label) + ": " + Text;
    if (!Terminal) {
        // A log: each line says when and for whom.
        std::fprintf(stderr, "%s %s\n", UtcText(std::chrono::system_clock::now()).c_str(),
                     Line.c_str());
    } else if (!SeveralAtOnce) {
        // The return and erase come first so that a shorter text leaves nothing of a longer one.
        // Without a newline the next call overwrites this line; a lasting text gets one and stays.
        std::fprintf(stderr, "\r\033[K%s%s", Line.c_str(), Lasting ? "\n" : "");
        LiveShown = !Lasting;
    } else {
        // One line per destination, each rewritten in place: the cursor stays below the
        // last one. A line wider than the terminal would wrap and shift the rows: cut.
        std::string Shown = Line;
        winsize Size {};
        // At a width of 80, a line of 80 bytes or more is cut to 79. If the width cannot be had,
        // the line stays whole.
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 1
            && Shown.size() >= Size.ws_col)
            Shown.resize(Size.ws_col - 1);
        // Rows are found by Index, not by Label, so the same destination given twice keeps two
        // rows.
        auto Row = Rows.find(Index);
        if (Row == Rows.end()) {
            Rows.emplace(Index, RowCount++);
            std::fprintf(stderr, "%s\n", Shown.c_str());
        } else {
            // With three rows, row 0 is 3 lines up and row 2 is 1 line up. Up is at least 1, as a
            // row's number is always below RowCount.
            const size_t Up = RowCount - Row->second;
            // Moving down by the same count brings the cursor back below the last row. Other
            // output to the terminal in between would shift the rows and make the count wrong.
            std::fprintf(stderr, "\033[%zuA\r\033[K%s\033[%zuB\r", Up, Shown.c_str(), Up);
        }
    }
    std::fflush(stderr);
}
