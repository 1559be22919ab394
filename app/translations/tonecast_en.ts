<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="fr">
<context>
    <name>TMainForm</name>
    <message>
        <source>Merci de remplir les champs suivants</source>
        <translation>Please fill in the following fields</translation>
    </message>
    <message>
        <source>Identifiant (n° téléphone) :</source>
        <translation>Account id (phone no.):</translation>
    </message>
    <message>
        <source>Mot de passe SIP :</source>
        <translation>SIP password:</translation>
    </message>
    <message>
        <source>Domaine :</source>
        <translation>Domain:</translation>
    </message>
    <message>
        <source>Destinataire :</source>
        <translation>Destination:</translation>
    </message>
    <message>
        <source>Fichier à faire entendre :</source>
        <translation>File to play:</translation>
    </message>
    <message>
        <source>ENVOYER</source>
        <translation>SEND</translation>
    </message>
    <message>
        <source>ENREGISTRER</source>
        <translation>SAVE</translation>
    </message>
    <message>
        <source>Enregistrer les paramètres dans un fichier de commande</source>
        <translation>Save the settings in a command file</translation>
    </message>
    <message>
        <source>Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*</source>
        <translation>Command files (*.sh)|*.sh|All files|*.*</translation>
    </message>
    <message>
        <source>Voulez-vous que le numéro soit appelé sans confirmation ?</source>
        <translation>Call the number without asking for confirmation?</translation>
    </message>
    <message>
        <source>Format de fichier invalide</source>
        <translation>Invalid file format</translation>
    </message>
    <message>
        <source>Fichier introuvable</source>
        <translation>File not found</translation>
    </message>
    <message>
        <source>Fichier illisible</source>
        <translation>File unreadable</translation>
    </message>
    <message>
        <source>Fichier vide</source>
        <translation>Empty file</translation>
    </message>
    <message>
        <source>Fichier trop long</source>
        <translation>File too long</translation>
    </message>
    <message>
        <source>Erreur de lecture du fichier</source>
        <translation>File read error</translation>
    </message>
    <message>
        <source>mono</source>
        <translation>mono</translation>
    </message>
    <message>
        <source>stéréo</source>
        <translation>stereo</translation>
    </message>
    <message>
        <source>%1 canaux</source>
        <translation>%1 channels</translation>
    </message>
    <message>
        <source> → converti en 8 kHz</source>
        <translation> → converted to 8 kHz</translation>
    </message>
    <message>
        <source>Lecture %1 s / %2 s</source>
        <translation>Playing %1 s / %2 s</translation>
    </message>
    <message>
        <source>%1 : %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|Tous les fichiers|*.*</source>
        <translation>Sound files (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|All files|*.*</translation>
    </message>
    <message>
        <source>Connexion au serveur…</source>
        <translation>Connecting to the server…</translation>
    </message>
    <message>
        <source>Le port SIP %1 de cet ordinateur est déjà utilisé par un autre programme.</source>
        <translation>SIP port %1 of this computer is already used by another program.</translation>
    </message>
    <message>
        <source>Le port SIP %1 de cet ordinateur est réservé à l&apos;administrateur.</source>
        <translation>SIP port %1 of this computer is reserved for the administrator.</translation>
    </message>
    <message>
        <source>Aucun réseau ne mène au serveur (réseau non connecté ?).</source>
        <translation>No network leads to the server (network not connected?).</translation>
    </message>
    <message>
        <source>Le réseau de cet ordinateur a refusé l&apos;envoi (erreur système %1).</source>
        <translation>The network of this computer refused to send (system error %1).</translation>
    </message>
    <message>
        <source>Le port audio %1 de cet ordinateur, ou le suivant, est déjà utilisé par un autre programme.</source>
        <translation>Audio port %1 of this computer, or the next one, is already used by another program.</translation>
    </message>
    <message>
        <source>Aucun port audio n&apos;est libre sur cet ordinateur.</source>
        <translation>No audio port is free on this computer.</translation>
    </message>
    <message>
        <source>Cet ordinateur n&apos;a pas d&apos;adresse réseau IPv4 (réseau non connecté ?).</source>
        <translation>This computer has no IPv4 network address (network not connected?).</translation>
    </message>
    <message>
        <source>%1 a raccroché après %2 s sur %3 s.</source>
        <translation>%1 hung up after %2 s of %3 s.</translation>
    </message>
    <message>
        <source>La ligne de %1 est occupée.</source>
        <translation>The line of %1 is busy.</translation>
    </message>
    <message>
        <source>L&apos;appel vers %1 a été refusé.</source>
        <translation>The call to %1 was refused.</translation>
    </message>
    <message>
        <source>Personne n&apos;a répondu à l&apos;appel vers %1.</source>
        <translation>Nobody answered the call to %1.</translation>
    </message>
    <message>
        <source>Le serveur %1 a refusé l&apos;identifiant ou le mot de passe.</source>
        <translation>The server %1 refused the account id or the password.</translation>
    </message>
    <message>
        <source>Domaine introuvable : %1</source>
        <translation>Domain not found: %1</translation>
    </message>
    <message>
        <source>Ce nom de domaine n&apos;existe pas, ou le DNS ne répond pas.</source>
        <translation>This domain name does not exist, or DNS does not answer.</translation>
    </message>
    <message>
        <source>Le serveur %1 a refusé la connexion : aucun service SIP ne répond sur ce port.</source>
        <translation>The server %1 refused the connection: no SIP service answers on that port.</translation>
    </message>
    <message>
        <source>Le message a été lu en entier, puis le serveur %1 a cessé de répondre.</source>
        <translation>The whole message was played, then the server %1 stopped answering.</translation>
    </message>
    <message>
        <source>Le serveur %1 n&apos;a pas répondu.</source>
        <translation>The server %1 did not answer.</translation>
    </message>
    <message>
        <source>%1 n&apos;accepte pas le chiffrement SRTP exigé : aucun audio n&apos;est parti.</source>
        <translation>%1 does not take the SRTP encryption required: no audio was sent.</translation>
    </message>
    <message>
        <source>%1 a répondu sans audio que Tonecast puisse envoyer (G.711).</source>
        <translation>%1 answered without audio that Tonecast can send (G.711).</translation>
    </message>
    <message>
        <source>Arrêté à votre demande.</source>
        <translation>Stopped at your request.</translation>
    </message>
    <message>
        <source>Un champ contient un saut de ligne.</source>
        <translation>A field holds a line break.</translation>
    </message>
    <message>
        <source>Tonecast %1 – Envoyer un fichier son via SIP</source>
        <translation>Tonecast %1 – Send a sound file over SIP</translation>
    </message>
    <message>
        <source>version %1</source>
        <translation>version %1</translation>
    </message>
    <message>
        <source>Nom affiché :</source>
        <translation>Display name:</translation>
    </message>
    <message>
        <source>facultatif</source>
        <translation>optional</translation>
    </message>
    <message>
        <source>ex. 0951234567</source>
        <translation>e.g. 0951234567</translation>
    </message>
    <message>
        <source>mot de passe du compte SIP</source>
        <translation>the SIP account&apos;s password</translation>
    </message>
    <message>
        <source>ex. %1</source>
        <translation>e.g. %1</translation>
    </message>
    <message>
        <source>n° à appeler, ex. 0612345678</source>
        <translation>number to call, e.g. 0612345678</translation>
    </message>
    <message>
        <source>fichier WAV, MP3, FLAC, Ogg, Opus ou AIFF</source>
        <translation>WAV, MP3, FLAC, Ogg, Opus or AIFF file</translation>
    </message>
    <message>
        <source>Choisir le fichier son</source>
        <translation>Choose the sound file</translation>
    </message>
    <message>
        <source>Résultat de l&apos;envoi</source>
        <translation>Outcome of the send</translation>
    </message>
    <message>
        <source>ARRÊTER</source>
        <translation>STOP</translation>
    </message>
    <message>
        <source>Arrêter l&apos;envoi : raccrocher et se déconnecter du serveur</source>
        <translation>Stop the send: hang up and disconnect from the server</translation>
    </message>
    <message>
        <source>En cours</source>
        <translation>In progress</translation>
    </message>
    <message>
        <source>Réussi</source>
        <translation>Succeeded</translation>
    </message>
    <message>
        <source>Échec</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>À remplir : %1</source>
        <translation>Please fill in: %1</translation>
    </message>
    <message>
        <source>Remplissez ces champs, puis cliquez sur ENVOYER.</source>
        <translation>Fill in these fields, then click SEND.</translation>
    </message>
    <message>
        <source>Arrêt en cours…</source>
        <translation>Stopping…</translation>
    </message>
    <message>
        <source>Le fichier de commande %1 n&apos;a pas pu être écrit.</source>
        <translation>The command file %1 could not be written.</translation>
    </message>
    <message>
        <source>Choisissez un dossier où vous pouvez écrire.</source>
        <translation>Choose a folder where you can write.</translation>
    </message>
    <message>
        <source>Fichier de commande enregistré : %1</source>
        <translation>Command file saved: %1</translation>
    </message>
    <message>
        <source>Saisie incorrecte</source>
        <translation>Invalid input</translation>
    </message>
    <message>
        <source>Saut de ligne dans : %1</source>
        <translation>Line break in: %1</translation>
    </message>
    <message>
        <source>Retirez les sauts de ligne de ces champs, puis cliquez sur ENVOYER.</source>
        <translation>Remove the line breaks from these fields, then click SEND.</translation>
    </message>
    <message>
        <source>Message remis, confirmé par la touche %1</source>
        <translation>Delivered, confirmed with key %1</translation>
    </message>
    <message>
        <source>Message remis, sans retour du correspondant</source>
        <translation>Delivered, with no word back from the callee</translation>
    </message>
    <message>
        <source>la synthèse vocale n&apos;a pas pu dire le texte</source>
        <translation>the speech engine could not speak the text</translation>
    </message>
    <message>
        <source>Aucun paquet audio n&apos;a pu partir vers %1 : son adresse audio est inutilisable.</source>
        <translation>Not one audio packet could be sent to %1: its audio address is unusable.</translation>
    </message>
    <message>
        <source>Le message a été lu en entier, mais rien n&apos;est revenu de %1.</source>
        <translation>The whole message was played, but nothing came back from %1.</translation>
    </message>
    <message>
        <source>%1 a entendu le message %2 fois sans appuyer sur la touche %3.</source>
        <translation>%1 heard the message %2 times without pressing key %3.</translation>
    </message>
    <message>
        <source>Texte à dire :</source>
        <translation>Text to speak:</translation>
    </message>
    <message>
        <source>à la place du fichier : lu par la synthèse vocale</source>
        <translation>instead of the file: read out by speech synthesis</translation>
    </message>
</context>
</TS>
