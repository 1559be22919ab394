// The outcomes of a delivery: one table that gives each its exit status, its texts and
// its JSON name. The window, tonecast-send, its manual page and the tests all read it.
#pragma once

#include "sip/Events.h"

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
    Unconfirmed,
    NotAcknowledged,
    Skipped,
};

// One row of the outcome table.
struct TOutcomeInfo
{
    TOutcome Outcome;
    int ExitStatus; // -1: never the status of a run (the outcome of a destination only)
    std::string_view JsonName;
    std::string_view French; // shown by the window
    std::string_view English; // printed by tonecast-send
    std::string_view When; // when it happens, in English (help text and manual page)
    std::string_view HintFrench; // what to try, shown under a failure; empty for none
    std::string_view HintEnglish;
};

// clang-format off
inline constexpr std::array<TOutcomeInfo, 16> OutcomeTable = { {
    { TOutcome::Delivered, 0, "delivered", "Message remis", "delivered",
      "the whole message was played, we ended the call, the registration was removed",
      "",
      "" },
    { TOutcome::InternalError, 1, "internal-error", "Erreur interne", "internal error",
      "a bug: never on purpose",
      "Signalez-le, avec la trace de l'envoi.",
      "report it, with the output of --trace" },
    { TOutcome::Usage, 2, "usage", "Ligne de commande incorrecte", "bad command line",
      "bad command line",
      "Voir l'aide (--help).",
      "see --help" },
    { TOutcome::HungUpEarly, 3, "hung-up-early", "Raccroché avant la fin", "hung up early",
      "the callee answered and hung up before the end (the seconds played are reported)",
      "Rappelez, ou raccourcissez le message.",
      "call again, or shorten the message" },
    { TOutcome::Busy, 4, "busy", "Occupé", "busy",
      "486 or 600",
      "Rappelez plus tard.",
      "call again later" },
    { TOutcome::Rejected, 5, "rejected", "Appel refusé", "rejected",
      "any other 3xx-6xx to the INVITE (the code is reported)",
      "Vérifiez le numéro et que le compte a le droit de l'appeler.",
      "check the destination and that the account may call it" },
    { TOutcome::NoAnswer, 6, "no-answer", "Pas de réponse", "no answer",
      "ring time-out, 408, 480, 487",
      "Rappelez plus tard, ou laissez sonner plus longtemps.",
      "call again later, or let it ring longer (--ring-timeout)" },
    { TOutcome::AuthFailed, 7, "auth-failed", "Accès refusé", "authentication failed",
      "credentials refused",
      "Vérifiez le compte et le mot de passe.",
      "check the account and the password" },
    { TOutcome::Unreachable, 8, "unreachable", "Pas de réponse du serveur", "server unreachable",
      "the server never answered (or stopped answering before the call and the "
      "registration were ended), or the domain does not resolve",
      "Vérifiez le domaine, le port du serveur et la connexion au réseau.",
      "check the domain, the server port and the network" },
    { TOutcome::BadFile, 9, "bad-file", "Fichier son invalide", "bad sound file",
      "sound file missing, unreadable or refused; no call is placed",
      "Choisissez un fichier WAV, MP3, FLAC, Ogg, Opus ou AIFF lisible.",
      "choose a readable WAV, MP3, FLAC, Ogg, Opus or AIFF file" },
    { TOutcome::LocalError, 10, "local-error", "Erreur locale", "local error",
      "port in use, no own address, socket error",
      "Fermez l'autre programme qui utilise ce port, ou choisissez-en un autre.",
      "close the other program on that port, or choose other local ports" },
    { TOutcome::NoMedia, 11, "no-media", "Pas de média utilisable", "no usable media",
      "the answer had no usable media (neither A-law nor µ-law, or an address that cannot "
      "be a callee's), or not one frame of the message could be sent",
      "Le correspondant n'accepte ni A-law ni µ-law, ou son adresse audio est inutilisable : "
      "vérifiez les codecs et la configuration du fournisseur.",
      "the callee takes neither A-law nor µ-law audio, or its audio address is unusable: "
      "check the provider's codecs and set-up" },
    { TOutcome::Interrupted, 12, "interrupted", "Envoi interrompu", "interrupted",
      "SIGINT or SIGTERM (or a close of the window)",
      "",
      "" },
    { TOutcome::Unconfirmed, 13, "unconfirmed", "Remise non confirmée", "unconfirmed",
      "with --require-evidence: the whole message was played, but nothing came back from "
      "the callee (no receiver report, no RTP)",
      "Rien n'est revenu du correspondant : vérifiez le NAT, le pare-feu et le relais "
      "du média chez le fournisseur.",
      "nothing came back from the callee: check NAT, the firewall and the provider's "
      "media relay" },
    { TOutcome::NotAcknowledged, 14, "not-acknowledged", "Message non confirmé",
      "not acknowledged",
      "with --ack-digit: the callee answered and heard the message, repeated, but never "
      "pressed the key",
      "Rappelez, ou répétez le message davantage.",
      "call again, or repeat the message more often (--repeat)" },
    { TOutcome::Skipped, -1, "skipped", "Non appelé", "skipped",
      "with --until-delivered: an earlier destination was delivered, so this one was not "
      "called",
      "",
      "" },
} };
// clang-format on

// How a call attempt's end decides the outcome: the cause and the SIP status that the
// client reported. The first row whose cause matches and whose status range holds the
// status gives the outcome.
struct TCauseRow
{
    TCallCause Cause;
    int StatusFrom;
    int StatusTo;
    TOutcome Outcome;
};

// clang-format off
inline constexpr std::array<TCauseRow, 19> CauseTable = { {
    { ccRejected, 486, 486, TOutcome::Busy },
    { ccRejected, 600, 600, TOutcome::Busy },
    { ccRejected, 408, 408, TOutcome::NoAnswer },
    { ccRejected, 480, 480, TOutcome::NoAnswer },
    { ccRejected, 487, 487, TOutcome::NoAnswer },
    { ccRejected, 300, 699, TOutcome::Rejected },
    { ccAuthRefused, 0, 699, TOutcome::AuthFailed },
    { ccRingTimeout, 0, 699, TOutcome::NoAnswer },
    { ccNoAnswer, 0, 699, TOutcome::Unreachable },
    { ccTransportError, 0, 699, TOutcome::Unreachable },
    { ccCancelled, 0, 699, TOutcome::Interrupted },
    { ccRemoteHangUp, 0, 699, TOutcome::HungUpEarly },
    { ccSessionExpired, 0, 699, TOutcome::HungUpEarly },
    { ccHungUp, 0, 699, TOutcome::Delivered },
    { ccByeUnanswered, 0, 699, TOutcome::Unreachable },
    // The registration: a server error or no answer means the service is not there;
    // any other refusal is the account's.
    { ccRegistration, 500, 599, TOutcome::Unreachable },
    // A lifetime the registrar still finds too brief after its Min-Expires was followed.
    { ccRegistration, 423, 423, TOutcome::Unreachable },
    { ccRegistration, 300, 699, TOutcome::AuthFailed },
    { ccRegistration, 0, 299, TOutcome::Unreachable },
} };
// clang-format on

constexpr TOutcome OutcomeOf(TCallCause Cause, int Status)
{
    for (const TCauseRow& Row : CauseTable)
        if (Row.Cause == Cause && Status >= Row.StatusFrom && Status <= Row.StatusTo)
            return Row.Outcome;
    return TOutcome::InternalError;
}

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
    { TStep::Registering, "Connexion au serveur…", "registering" },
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
            || (OutcomeTable[Index].ExitStatus != static_cast<int>(Index)
                && OutcomeTable[Index].ExitStatus != -1))
            return false;
    for (size_t Index = 0; Index < StepTable.size(); ++Index)
        if (static_cast<size_t>(StepTable[Index].Step) != Index)
            return false;
    return true;
}());
