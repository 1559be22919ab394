<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="fr">
<context>
    <name>TMainForm</name>
    <message>
        <source>Domain introuvable : %1</source>
        <translation>Domain not found: %1</translation>
    </message>
    <message>
        <source>Problème d&apos;ouverture de socket</source>
        <translation>Cannot open the socket</translation>
    </message>
    <message>
        <source>Erreur d&apos;écriture</source>
        <translation>Write error</translation>
    </message>
    <message>
        <source>Erreur de lecture</source>
        <translation>Read error</translation>
    </message>
    <message>
        <source>Réponse invalide<byte value="xd"/>%1</source>
        <translation>Invalid response<byte value="xd"/>%1</translation>
    </message>
    <message>
        <source>Accès refusé</source>
        <translation>Access denied</translation>
    </message>
    <message>
        <source>Opération hors contexte</source>
        <translation>Operation out of context</translation>
    </message>
    <message>
        <source>SIP Error #%1</source>
        <translation>SIP Error #%1</translation>
    </message>
    <message>
        <source>Envoyer un fichier son via SIP</source>
        <translation>Send a sound file over SIP</translation>
    </message>
    <message>
        <source>Merci de remplir les champs suivants</source>
        <translation>Please fill in the following fields</translation>
    </message>
    <message>
        <source>Utilisateur :</source>
        <translation>User:</translation>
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
</context>
</TS>
