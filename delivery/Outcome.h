// The outcomes of a delivery: one table that gives each its exit status, its texts and
// its JSON name. The window, tonecast-send, its manual page and the tests all read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// How the delivery to one destination ended.
enum class TOutcome : uint8_t {
    Delivered,
    InternalError,
    Usage,
    HungUpEarly,
    Busy,
    Rejected,
    NoAnswer,
    AuthFailed,
    Unreachable,
    BadFile,
    LocalError,
    NoMedia,
    Interrupted,
};

// One row of the outcome table.
struct TOutcomeInfo
{
    TOutcome Outcome;
    int ExitStatus;
    std::string_view JsonName;
    std::string_view French; // shown by the window
    std::string_view English; // printed by tonecast-send
    std::string_view When; // when it happens, in English (help text and manual page)
};

// clang-format off
inline constexpr std::array<TOutcomeInfo, 13> OutcomeTable = { {
    { TOutcome::Delivered, 0, "delivered", "Message remis", "delivered",
      "the whole message was played, we ended the call, the registration was removed" },
    { TOutcome::InternalError, 1, "internal-error", "Erreur interne", "internal error",
      "a bug: never on purpose" },
    { TOutcome::Usage, 2, "usage", "Ligne de commande incorrecte", "bad command line",
      "bad command line" },
    { TOutcome::HungUpEarly, 3, "hung-up-early", "Raccroché avant la fin", "hung up early",
      "the callee answered and hung up before the end (the seconds played are reported)" },
    { TOutcome::Busy, 4, "busy", "Occupé", "busy",
      "486 or 600" },
    { TOutcome::Rejected, 5, "rejected", "Appel refusé", "rejected",
      "any other 3xx-6xx to the INVITE (the code is reported)" },
    { TOutcome::NoAnswer, 6, "no-answer", "Pas de réponse", "no answer",
      "ring time-out, 408, 480, 487" },
    { TOutcome::AuthFailed, 7, "auth-failed", "Accès refusé", "authentication failed",
      "credentials refused" },
    { TOutcome::Unreachable, 8, "unreachable", "Pas de réponse du serveur", "server unreachable",
      "the server never answered (or stopped answering before the call and the "
      "registration were ended), or the domain does not resolve" },
    { TOutcome::BadFile, 9, "bad-file", "Fichier son invalide", "bad sound file",
      "sound file missing, unreadable or refused; no call is placed" },
    { TOutcome::LocalError, 10, "local-error", "Erreur locale", "local error",
      "port in use, no own address, socket error" },
    { TOutcome::NoMedia, 11, "no-media", "Pas de média utilisable", "no usable media",
      "the answer had no usable media" },
    { TOutcome::Interrupted, 12, "interrupted", "Envoi interrompu", "interrupted",
      "SIGINT or SIGTERM (or a close of the window)" },
} };
// clang-format on

// The row of Outcome.
constexpr const TOutcomeInfo& OutcomeInfo(TOutcome Outcome)
{
    return OutcomeTable[static_cast<size_t>(Outcome)];
}

// The outcome whose JSON name is Name, if any.
constexpr std::optional<TOutcome> OutcomeByJsonName(std::string_view Name)
{
    for (const TOutcomeInfo& Row : OutcomeTable)
        if (Row.JsonName == Name)
            return Row.Outcome;
    return std::nullopt;
}

// The steps that a delivery reports on its way, before its outcome.
enum class TStep : uint8_t {
    Checking, // the sound file is read and checked
    Registering,
    Calling, // the INVITE is on its way
    Ringing,
    Answered,
    Playing, // reported again every few seconds with the seconds played
    Ending, // BYE and un-REGISTER on their way
};

struct TStepInfo
{
    TStep Step;
    std::string_view French;
    std::string_view English;
};

// clang-format off
inline constexpr std::array<TStepInfo, 7> StepTable = { {
    { TStep::Checking, "Vérification du fichier…", "checking the sound file" },
    { TStep::Registering, "Enregistrement…", "registering" },
    { TStep::Calling, "Appel en cours…", "calling" },
    { TStep::Ringing, "Sonnerie…", "ringing" },
    { TStep::Answered, "Appel décroché", "answered" },
    { TStep::Playing, "Lecture", "playing" },
    { TStep::Ending, "Fin de l'appel…", "hanging up" },
} };
// clang-format on

constexpr const TStepInfo& StepInfo(TStep Step)
{
    return StepTable[static_cast<size_t>(Step)];
}

// The row order is the enum's order: each row sits at its own index.
static_assert([] {
    for (size_t Index = 0; Index < OutcomeTable.size(); ++Index)
        if (static_cast<size_t>(OutcomeTable[Index].Outcome) != Index
            || OutcomeTable[Index].ExitStatus != static_cast<int>(Index))
            return false;
    for (size_t Index = 0; Index < StepTable.size(); ++Index)
        if (static_cast<size_t>(StepTable[Index].Step) != Index)
            return false;
    return true;
}());
