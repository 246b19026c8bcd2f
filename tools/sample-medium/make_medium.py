#!/usr/bin/env python3
"""Writes the sample medium's source files: the game's files (a few hundred, of several kinds and
sizes, the same bytes on every run), the installer's data (symbol tables in several languages,
the install script, the install-log templates) and the medium's check file.

    make_medium.py GAME_FOLDER DATA_FOLDER MEDIUM_FOLDER

The build turns GAME_FOLDER into the signed archive Data/Game.tnk of the medium and DATA_FOLDER
into the signed data archive appended to the Installer program."""
import os
import random
import re
import sys
from xml.sax.saxutils import escape

game, data, medium = sys.argv[1:4]
rng = random.Random(20261219)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode, **({} if mode == "wb" else {"newline": "\n", "encoding": "utf-8"})) as out:
        out.write(content)


# The game: maps (text), textures (bytes that do not compress), sounds, settings, documents.
folders = {
    "Data/Maps": (120, lambda i: "".join(f"tile {x} {y} {rng.randint(0, 15)}\n"
                                          for x in range(8 + i % 9) for y in range(10))),
    "Data/Textures": (80, lambda i: rng.randbytes(512 + (i * 977) % 24000)),
    "Data/Sounds": (40, lambda i: b"RIFF" + rng.randbytes(2048 + (i * 131) % 9000)),
    "Config": (30, lambda i: "".join(f"setting_{k} = {rng.randint(0, 99)}\n" for k in range(5 + i))),
    "Docs": (20, lambda i: f"Kelmspire II, chapter {i + 1}\n" + "The road goes on. " * (50 + 13 * i) + "\n"),
}
files = []
for folder, (count, make) in folders.items():
    for i in range(count):
        extension = {"Data/Maps": "map", "Data/Textures": "tex", "Data/Sounds": "snd",
                     "Config": "cfg", "Docs": "txt"}[folder]
        name = f"{folder}/{folder.split('/')[-1].lower()}{i:03d}.{extension}"
        write(os.path.join(game, name), make(i))
        files.append(name)


# The medium's programs are small scripts the machine's stand-in can start: each notes that it
# ran, with its arguments one a line, in the folder HX_SAMPLE_RECORDS names, and does nothing
# when none is named.
def program(name):
    return ("#!/bin/sh\n"
            f"# {name}, as the project's sample medium has it: no real program.\n"
            "[ -n \"$HX_SAMPLE_RECORDS\" ] || exit 0\n"
            f"exec > \"$HX_SAMPLE_RECORDS/{name} ran.txt\"\n"
            "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done\n")


write(os.path.join(game, "Kelmspire II.exe"), program("Kelmspire II"))
write(os.path.join(game, "Repair.exe"), program("Repair"))
files += ["Kelmspire II.exe", "Repair.exe"]
# The C runtime package that the installer starts from its own data as a run begins.
write(os.path.join(data, "vcredist_x86.exe"), program("vcredist_x86"))
# Scaled for the benchmarks: HX_SAMPLE_BULK_MIB adds that many files of 1 MiB that do not compress.
for i in range(int(os.environ.get("HX_SAMPLE_BULK_MIB", "0"))):
    name = f"Data/Bulk/bulk{i:04d}.bin"
    write(os.path.join(game, name), rng.randbytes(1 << 20))
    files.append(name)


# HX_SAMPLE_REAL_MIB adds real bytes instead, which pack as a game's do (zlib to about a third):
# the system's own libraries and documents in name order, taken in turns, until that many MiB.
# Files that are packed already are left out, and names the script would have to quote;
# HX_SAMPLE_REAL_SMALL=N also cuts the same bytes into N files of 16 KiB in one folder.
def system_files():
    packed = (".gz", ".xz", ".bz2", ".zst", ".zip", ".png", ".jpg", ".jpeg", ".lz4")
    plain = re.compile(r"[A-Za-z0-9._+-]+")
    for root in ("/usr/lib/x86_64-linux-gnu", "/usr/share/doc"):
        found = []
        for folder, subfolders, names in os.walk(root):
            subfolders.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if (os.path.isfile(path) and not os.path.islink(path) and not name.endswith(packed)
                        and plain.fullmatch(os.path.relpath(path, root).replace("/", "")) and os.access(path, os.R_OK)):
                    found.append(path)
        yield found


def real_files(total):
    lists = list(system_files())
    taken = 0
    for turn in range(max(len(each) for each in lists)):
        for each in lists:
            if turn < len(each) and taken < total:
                with open(each[turn], "rb") as source:
                    content = source.read(total - taken)
                taken += len(content)
                yield os.path.relpath(each[turn], "/usr"), content


small = int(os.environ.get("HX_SAMPLE_REAL_SMALL", "0"))
if small:
    stream = b"".join(content for _, content in real_files(small << 14))
    for i in range(small):
        name = f"Data/Small/small{i:05d}.dat"
        write(os.path.join(game, name), stream[i << 14:(i + 1) << 14])
        files.append(name)
for relative, content in real_files(int(os.environ.get("HX_SAMPLE_REAL_MIB", "0")) << 20):
    name = "Data/System/" + relative
    write(os.path.join(game, name), content)
    files.append(name)


def table(root, rows):
    width = max(len(key) for key, _ in rows) + 2
    body = "".join(f"{key.ljust(width)}{escape(value)}\n" for key, value in rows)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>\n{body}</{root}>\n'


texts = {
    "enUS": [("Installer", "Kelmspire II Setup"), ("OK", "OK"), ("Install", "Install"), ("Cancel", "Cancel"),
             ("InstallSuccessful", "Kelmspire II was installed."), ("InstallFailed", "The installation failed."),
             ("InstallStopped", "The installation was stopped."),
             ("InstalledWithWarnings", "Kelmspire II was installed, with warnings."),
             ("InstallCanceled", "Nothing was changed on your computer. Start Setup again to install Kelmspire II."),
             ("ConflictWarning", "Please read before installing:"),
             ("InstallerCouldntInitialize", "Setup could not read its install script."),
             ("UnableToStartUp", "Setup was unable to start up."), ("PreparingToInstall", "Preparing to install..."),
             ("CleaningUp", "Undoing the changes..."), ("Warning", "Warning"), ("Error", "Error"),
             ("FilesMayBeLeftBehind", "Some working files may be left behind."),
             ("ContactTechSupport", "Please contact technical support."),
             ("CopyingFiles", "Copying the game's files"), ("RemoveSavedGames", "Remove saved games?"),
             ("SampleLog", "Sample install of Kelmspire II"),
             ("SampleNotice", "This is the project's sample medium; no real game is installed.")],
    "deDE": [("Installer", "Kelmspire II Installation"), ("OK", "OK"), ("Install", "Installieren"),
             ("Cancel", "Abbrechen"), ("InstallSuccessful", "Kelmspire II wurde installiert."),
             ("InstallFailed", "Die Installation ist fehlgeschlagen."),
             ("InstallStopped", "Die Installation wurde angehalten."),
             ("InstalledWithWarnings", "Kelmspire II wurde installiert, mit Warnungen."),
             ("InstallCanceled", "An Ihrem Computer wurde nichts verändert. Starten Sie die Installation erneut, um "
                                 "Kelmspire II zu installieren."),
             ("ConflictWarning", "Bitte vor der Installation lesen:"),
             ("InstallerCouldntInitialize", "Das Installationsskript konnte nicht gelesen werden."),
             ("UnableToStartUp", "Die Installation konnte nicht starten."),
             ("PreparingToInstall", "Installation wird vorbereitet..."), ("CleaningUp", "Änderungen werden rückgängig gemacht..."),
             ("Warning", "Warnung"), ("Error", "Fehler"), ("FilesMayBeLeftBehind", "Arbeitsdateien sind womöglich übrig."),
             ("ContactTechSupport", "Bitte wenden Sie sich an den Kundendienst."),
             ("CopyingFiles", "Die Dateien des Spiels werden kopiert"),
             ("RemoveSavedGames", "Gespeicherte Spiele entfernen?"),
             ("SampleLog", "Beispielinstallation von Kelmspire II"),
             ("SampleNotice", "Dies ist das Beispielmedium des Projekts; kein echtes Spiel wird installiert.")],
    "frFR": [("Installer", "Installation de Kelmspire II"), ("OK", "OK"), ("Install", "Installer"),
             ("Cancel", "Annuler"), ("InstallSuccessful", "Kelmspire II a été installé."),
             ("InstallFailed", "L'installation a échoué."), ("InstallStopped", "L'installation a été arrêtée."),
             ("InstalledWithWarnings", "Kelmspire II a été installé, avec des avertissements."),
             ("InstallCanceled", "Rien n'a été modifié sur votre ordinateur. Relancez l'installation pour installer "
                                 "Kelmspire II."),
             ("ConflictWarning", "À lire avant l'installation :"),
             ("InstallerCouldntInitialize", "Le script d'installation n'a pas pu être lu."),
             ("UnableToStartUp", "L'installation n'a pas pu démarrer."),
             ("PreparingToInstall", "Préparation de l'installation..."), ("CleaningUp", "Annulation des changements..."),
             ("Warning", "Avertissement"), ("Error", "Erreur"),
             ("FilesMayBeLeftBehind", "Des fichiers de travail sont peut-être restés."),
             ("ContactTechSupport", "Veuillez contacter le support technique."),
             ("CopyingFiles", "Copie des fichiers du jeu"),
             ("RemoveSavedGames", "Supprimer les parties sauvegardées ?"),
             ("SampleLog", "Installation d'exemple de Kelmspire II"),
             ("SampleNotice", "Ceci est le support d'exemple du projet ; aucun vrai jeu n'est installé.")],
}
formats = {
    "enUS": [("Installing%s", "Installing %s"), ("Installing%sInto%s", "Installing %s into %s"),
             ("Migrating%sInto%s", "Moving %s into %s"), ("UnknownExtension", "game data"),
             ("WaitingForFileClose", "Waiting for the game's files to be closed..."),
             ("FilesMustBeClosed", "Please close the game before it is updated."),
             ("StoppingInstallation", "Stopping the installation..."),
             ("Installing%sTo%sOn%s", "Installing %s to %s on %s"), ("InstalledFolder%s", "Folder made: %s"),
             ("InstalledFile%s", "File installed: %s"), ("DeletedFile%s", "File deleted: %s"),
             ("DeletedFolder%s", "Folder deleted: %s"), ("File%sNotFound", "The file %s was not found."),
             ("File%sIsCorrupt", "The file %s is damaged."), ("TryDownloadingAgain", "Please download it again."),
             ("Folder%sAlreadyExists", "The folder %s is there already."),
             ("File%sWillBeOverwritten", "The file %s is replaced.")],
    "deDE": [("Installing%s", "%s wird installiert"), ("Installing%sInto%s", "%s wird in %s installiert"),
             ("Migrating%sInto%s", "%s wird nach %s verschoben"), ("UnknownExtension", "Spieldaten"),
             ("WaitingForFileClose", "Warten, bis die Dateien des Spiels geschlossen sind..."),
             ("FilesMustBeClosed", "Bitte beenden Sie das Spiel, bevor es aktualisiert wird."),
             ("StoppingInstallation", "Die Installation wird angehalten..."),
             ("Installing%sTo%sOn%s", "%s wird nach %s installiert, am %s"), ("InstalledFolder%s", "Ordner angelegt: %s"),
             ("InstalledFile%s", "Datei installiert: %s"), ("DeletedFile%s", "Datei gelöscht: %s"),
             ("DeletedFolder%s", "Ordner gelöscht: %s"), ("File%sNotFound", "Die Datei %s wurde nicht gefunden."),
             ("File%sIsCorrupt", "Die Datei %s ist beschädigt."), ("TryDownloadingAgain", "Bitte erneut herunterladen."),
             ("Folder%sAlreadyExists", "Den Ordner %s gibt es schon."),
             ("File%sWillBeOverwritten", "Die Datei %s wird ersetzt.")],
    "frFR": [("Installing%s", "Installation de %s"), ("Installing%sInto%s", "Installation de %s dans %s"),
             ("Migrating%sInto%s", "Déplacement de %s dans %s"), ("UnknownExtension", "données du jeu"),
             ("WaitingForFileClose", "En attente de la fermeture des fichiers du jeu..."),
             ("FilesMustBeClosed", "Veuillez fermer le jeu avant sa mise à jour."),
             ("StoppingInstallation", "Arrêt de l'installation..."),
             ("Installing%sTo%sOn%s", "Installation de %s dans %s le %s"), ("InstalledFolder%s", "Dossier créé : %s"),
             ("InstalledFile%s", "Fichier installé : %s"), ("DeletedFile%s", "Fichier supprimé : %s"),
             ("DeletedFolder%s", "Dossier supprimé : %s"), ("File%sNotFound", "Le fichier %s est introuvable."),
             ("File%sIsCorrupt", "Le fichier %s est endommagé."), ("TryDownloadingAgain", "Veuillez le télécharger à nouveau."),
             ("Folder%sAlreadyExists", "Le dossier %s existe déjà."),
             ("File%sWillBeOverwritten", "Le fichier %s sera remplacé.")],
}
for locale in texts:
    texts[locale] += formats[locale]
# Everything the installer can report, in each language: its errors, warnings and log lines, the
# medium prompt, the patch checks and the Start Menu entries a patch makes. A key's text has the
# key's own conversions, in their order.
reports = {
    "%.1fGB": ("%.1f GB", "%.1f GB", "%.1f Go"),
    "%.1fMB": ("%.1f MB", "%.1f MB", "%.1f Mo"),
    "%sAlreadyInstalled": ("%s is installed already.", "%s ist bereits installiert.", "%s est déjà installé."),
    "%sExpectedVersion%d.%d.%d.%d": ("This update needs %s version %d.%d.%d.%d.",
                                     "Dieses Update braucht %s in der Version %d.%d.%d.%d.",
                                     "Cette mise à jour nécessite %s en version %d.%d.%d.%d."),
    "%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d": (
        "This update needs %s version %d.%d.%d.%d exactly, but the newer version %d.%d.%d.%d is installed.",
        "Dieses Update braucht %s genau in der Version %d.%d.%d.%d, installiert ist aber die neuere Version "
        "%d.%d.%d.%d.",
        "Cette mise à jour nécessite %s exactement en version %d.%d.%d.%d, mais la version plus récente "
        "%d.%d.%d.%d est installée."),
    "%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d": (
        "This update needs %s version %d.%d.%d.%d exactly, but the older version %d.%d.%d.%d is installed.",
        "Dieses Update braucht %s genau in der Version %d.%d.%d.%d, installiert ist aber die ältere Version "
        "%d.%d.%d.%d.",
        "Cette mise à jour nécessite %s exactement en version %d.%d.%d.%d, mais la version plus ancienne "
        "%d.%d.%d.%d est installée."),
    "%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d": (
        "This update needs %s version %d.%d.%d.%d or older, but version %d.%d.%d.%d is installed.",
        "Dieses Update braucht %s in der Version %d.%d.%d.%d oder älter, installiert ist aber die Version "
        "%d.%d.%d.%d.",
        "Cette mise à jour nécessite %s en version %d.%d.%d.%d ou plus ancienne, mais la version %d.%d.%d.%d "
        "est installée."),
    "%sNotExpectingVersion%d.%d.%d.%d": ("This update cannot be applied to %s version %d.%d.%d.%d.",
                                         "Dieses Update kann nicht auf %s in der Version %d.%d.%d.%d angewendet werden.",
                                         "Cette mise à jour ne s'applique pas à %s en version %d.%d.%d.%d."),
    "CertainDiskHas%sButNeeds%sToInstall%s": ("The disk has %s free, but %s is needed to install %s.",
                                              "Auf dem Datenträger sind %s frei, es werden aber %s gebraucht, um %s zu installieren.",
                                              "Le disque a %s de libre, mais il faut %s pour installer %s."),
    "ClickRepairButton": ("Choose Repair to have the repair tool check the game's files.",
                          "Wählen Sie Reparieren, damit das Reparaturprogramm die Dateien des Spiels prüft.",
                          "Choisissez Réparer pour que l'outil de réparation vérifie les fichiers du jeu."),
    "CouldntCreateFile%s": ("The file %s could not be created.", "Die Datei %s konnte nicht angelegt werden.",
                            "Le fichier %s n'a pas pu être créé."),
    "CouldntCreateFolder%s": ("The folder %s could not be created.", "Der Ordner %s konnte nicht angelegt werden.",
                              "Le dossier %s n'a pas pu être créé."),
    "CouldntCreateRegistryKey%s%s": ("The registry value %s\\%s could not be written.",
                                     "Der Registrierungswert %s\\%s konnte nicht geschrieben werden.",
                                     "La valeur de registre %s\\%s n'a pas pu être écrite."),
    "CouldntCreateShortcut%s": ("The shortcut %s could not be created.",
                                "Die Verknüpfung %s konnte nicht angelegt werden.",
                                "Le raccourci %s n'a pas pu être créé."),
    "CouldntOpenFile": ("A file could not be opened.", "Eine Datei konnte nicht geöffnet werden.",
                        "Un fichier n'a pas pu être ouvert."),
    "CouldntOpenFile%s": ("The file %s could not be opened.", "Die Datei %s konnte nicht geöffnet werden.",
                          "Le fichier %s n'a pas pu être ouvert."),
    "CouldntRename%sTo%s": ("%s could not be renamed to %s.", "%s konnte nicht in %s umbenannt werden.",
                            "%s n'a pas pu être renommé en %s."),
    "CreatedShortcut%s": ("Shortcut made: %s", "Verknüpfung angelegt: %s", "Raccourci créé : %s"),
    "DiskIsTooFullFor%s": ("The disk is too full to install %s. Make room on it, or choose another disk, and start "
                           "Setup again.",
                           "Der Datenträger ist zu voll, um %s zu installieren. Schaffen Sie Platz darauf oder wählen "
                           "Sie einen anderen Datenträger, und starten Sie die Installation erneut.",
                           "Le disque est trop plein pour installer %s. Libérez de la place ou choisissez un autre "
                           "disque, puis relancez l'installation."),
    "DiscNotInserted%s": ("%s was not inserted, so nothing was installed. Start Setup again with the disc in the "
                          "drive.",
                          "%s wurde nicht eingelegt, deshalb wurde nichts installiert. Legen Sie den Datenträger ein "
                          "und starten Sie die Installation erneut.",
                          "%s n'a pas été inséré : rien n'a été installé. Insérez le disque et relancez "
                          "l'installation."),
    "StartFromDiscOrLauncher": ("Setup was started without a folder to install into. Start it from the disc's start "
                                "window or from the game's launcher, which choose the folder.",
                                "Die Installation wurde ohne Zielordner gestartet. Starten Sie sie über das "
                                "Startfenster der DVD oder über den Launcher des Spiels, die den Ordner wählen.",
                                "Le programme d'installation a été lancé sans dossier de destination. Lancez-le depuis "
                                "la fenêtre de démarrage du disque ou depuis le lanceur du jeu, qui choisissent le "
                                "dossier."),
    "ReallyCancelInstall": ("Do you want to cancel the installation?", "Möchten Sie die Installation abbrechen?",
                            "Voulez-vous annuler l'installation ?"),
    "CancelUndoesInstall": ("Setup will remove everything it has installed so far. Click OK to cancel, or Cancel to "
                            "go on installing.",
                            "Alles bisher Installierte wird wieder entfernt. Klicken Sie auf OK, um abzubrechen, "
                            "oder auf Abbrechen, um weiter zu installieren.",
                            "Tout ce qui a déjà été installé sera supprimé. Cliquez sur OK pour annuler, ou sur "
                            "Annuler pour poursuivre l'installation."),
    "Error%dClosing%s": ("[error %d] %s could not be closed.",
     "[Fehler %d] %s konnte nicht geschlossen werden.",
     "[erreur %d] %s n'a pas pu être fermé."),
    "Error%dCreating%sWith%dBytes": ("[error %d] %s could not be made [%d bytes]. Check that the disk has room.",
     "[Fehler %d] %s konnte nicht angelegt werden [%d Bytes]. Prüfen Sie, ob der Datenträger genug Platz hat.",
     "[erreur %d] %s n'a pas pu être créé [%d octets]. Vérifiez qu'il reste de la place sur le disque."),
    "Error%dGettingSizeOf%s": ("[error %d] The size of %s could not be read.",
     "[Fehler %d] Die Größe von %s konnte nicht gelesen werden.",
     "[erreur %d] La taille de %s n'a pas pu être lue."),
    "Error%dOpening%s": ("[error %d] %s could not be opened.",
     "[Fehler %d] %s konnte nicht geöffnet werden.",
     "[erreur %d] %s n'a pas pu être ouvert."),
    "Error%dOpening%sInArchive%s": ("[error %d] %s could not be opened in %s.",
     "[Fehler %d] %s konnte in %s nicht geöffnet werden.",
     "[erreur %d] %s n'a pas pu être ouvert dans %s."),
    "Error%dReading%s": ("[error %d] %s could not be read.",
     "[Fehler %d] %s konnte nicht gelesen werden.",
     "[erreur %d] %s n'a pas pu être lu."),
    "Error%dWriting%s": ("[error %d] %s could not be written. Check that the disk has room.",
     "[Fehler %d] %s konnte nicht geschrieben werden. Prüfen Sie, ob der Datenträger genug Platz hat.",
     "[erreur %d] %s n'a pas pu être écrit. Vérifiez qu'il reste de la place sur le disque."),
    "ErrorApplyingPatch%s": ("%s could not be updated.", "%s konnte nicht aktualisiert werden.",
                             "%s n'a pas pu être mis à jour."),
    "ErrorDeletingFile%s": ("The file %s could not be deleted.", "Die Datei %s konnte nicht gelöscht werden.",
                            "Le fichier %s n'a pas pu être supprimé."),
    "ErrorDeletingFolder%s": ("The folder %s could not be deleted.", "Der Ordner %s konnte nicht gelöscht werden.",
                              "Le dossier %s n'a pas pu être supprimé."),
    "ErrorInstallingDirectX": ("DirectX could not be installed.", "DirectX konnte nicht installiert werden.",
                               "DirectX n'a pas pu être installé."),
    "ErrorReading%s": ("%s could not be read.", "%s konnte nicht gelesen werden.", "%s n'a pas pu être lu."),
    "ErrorRemovingRegistryKey%s%s": ("The registry value %s\\%s could not be removed.",
                                     "Der Registrierungswert %s\\%s konnte nicht entfernt werden.",
                                     "La valeur de registre %s\\%s n'a pas pu être supprimée."),
    "ErrorVerifying%sonDisk%s": ("%s could not be checked on the disk in %s.",
                                 "%s konnte auf dem Datenträger in %s nicht geprüft werden.",
                                 "%s n'a pas pu être vérifié sur le disque dans %s."),
    "ErrorWriting%s": ("%s could not be written. Check that the disk has room and that you may write to it.",
     "%s konnte nicht geschrieben werden. Prüfen Sie, ob der Datenträger genug Platz hat und beschreibbar ist.",
     "%s n'a pas pu être écrit. Vérifiez qu'il reste de la place sur le disque et qu'il est accessible en écriture."),
    "File%sAlreadyExists": ("The file %s is there already.", "Die Datei %s gibt es schon.", "Le fichier %s existe déjà."),
    "File%sAlreadyOpenedAs%s": ("The file %s is open already, as %s.", "Die Datei %s ist schon als %s geöffnet.",
                                "Le fichier %s est déjà ouvert en tant que %s."),
    "File%sIsOver4GB": ("The file %s is 4 GB or larger.", "Die Datei %s ist 4 GB groß oder größer.",
                        "Le fichier %s fait 4 Go ou plus."),
    "File%sIsReadOnly": ("The file %s is read-only.", "Die Datei %s ist schreibgeschützt.",
                         "Le fichier %s est en lecture seule."),
    "Folder%sNotFound": ("The folder %s was not found.", "Der Ordner %s wurde nicht gefunden.",
                         "Le dossier %s est introuvable."),
    "FolderContentsWillBeErased": ("Everything in it will be erased.", "Sein ganzer Inhalt wird gelöscht.",
                                   "Tout son contenu sera effacé."),
    "InstallationHalted": ("The installation was halted.", "Die Installation wurde unterbrochen.",
                           "L'installation a été interrompue."),
    "InstallationIsLocale%sButPatchIsForLocale%s": (
        "The game is installed in %s, but this update is for %s.",
        "Das Spiel ist auf %s installiert, dieses Update ist aber für %s.",
        "Le jeu est installé en %s, mais cette mise à jour est pour %s."),
    "MediaError%dReading%sin%sonDisk%s": ("[error %d] %s in %s could not be read from %s. Clean the disc, or copy the "
     "installation files again, and start Setup once more.",
     "[Fehler %d] %s in %s konnte nicht von %s gelesen werden. Reinigen Sie den Datenträger oder kopieren "
     "Sie die Installationsdateien erneut, und starten Sie die Installation noch einmal.",
     "[erreur %d] %s dans %s n'a pas pu être lu depuis %s. Nettoyez le disque ou copiez à nouveau les "
     "fichiers d'installation, puis relancez l'installation."),
    "MediaError%dReading%sonDisk%s": ("[error %d] %s could not be read from %s. Clean the disc, or copy the installation "
     "files again, and start Setup once more.",
     "[Fehler %d] %s konnte nicht von %s gelesen werden. Reinigen Sie den Datenträger oder kopieren Sie "
     "die Installationsdateien erneut, und starten Sie die Installation noch einmal.",
     "[erreur %d] %s n'a pas pu être lu depuis %s. Nettoyez le disque ou copiez à nouveau les fichiers "
     "d'installation, puis relancez l'installation."),
    "NoLanguagesInstalled": ("No language of the game is installed.", "Keine Sprache des Spiels ist installiert.",
                             "Aucune langue du jeu n'est installée."),
    "NoPatch": ("Kelmspire II is up to date.", "Kelmspire II ist auf dem neuesten Stand.", "Kelmspire II est à jour."),
    "PathTooLong": ("A path of the installation is too long.", "Ein Pfad der Installation ist zu lang.",
                    "Un chemin de l'installation est trop long."),
    "PleaseInsertCD%s": ("Please insert %s.", "Bitte legen Sie %s ein.", "Veuillez insérer %s."),
    "RepairButton": ("Repair", "Reparieren", "Réparer"),
    "RequiredFile%sMissing": ("The file %s is needed, but it is missing.", "Die Datei %s wird gebraucht, fehlt aber.",
                              "Le fichier %s est nécessaire, mais il manque."),
    "RequiredFolder%sMissing": ("The folder %s is needed, but it is missing.", "Der Ordner %s wird gebraucht, fehlt aber.",
                                "Le dossier %s est nécessaire, mais il manque."),
    "UnableToLoadData": ("Setup could not start a program.", "Die Installation konnte ein Programm nicht starten.",
                         "L'installation n'a pas pu lancer un programme."),
    "Win32_CancelInstall": ("Cancel the installation", "Installation abbrechen", "Annuler l'installation"),
    "Win32_CouldNotCreateAddRemoveProgramsEntry%s": (
        "%s could not be entered in Programs and Features.",
        "%s konnte nicht in Programme und Features eingetragen werden.",
        "%s n'a pas pu être ajouté à Programmes et fonctionnalités."),
    "Win32_DirectX%sRequiredFor%s": ("DirectX %s is needed for %s. Install it now?",
                                     "DirectX %s wird für %s gebraucht. Jetzt installieren?",
                                     "DirectX %s est nécessaire pour %s. L'installer maintenant ?"),
    "Win32_GenericRestartMessage": ("Windows must restart to finish the installation. Restart now?",
                                    "Windows muss neu starten, um die Installation abzuschließen. Jetzt neu starten?",
                                    "Windows doit redémarrer pour terminer l'installation. Redémarrer maintenant ?"),
    "Win32_NoButContinueInstall": ("No, but go on installing", "Nein, aber weiter installieren",
                                   "Non, continuer quand même"),
    "Win32_RestartRequired": ("Restart needed", "Neustart nötig", "Redémarrage nécessaire"),
    "Win32_SuccessfulInstall%sRestartMessage": (
        "%s was installed. Windows must restart before you play. Restart now?",
        "%s wurde installiert. Windows muss vor dem Spielen neu starten. Jetzt neu starten?",
        "%s a été installé. Windows doit redémarrer avant de jouer. Redémarrer maintenant ?"),
    "Win32_UnableToAdd%sToGamesExplorer": ("%s could not be added to the Games folder.",
                                           "%s konnte nicht zum Ordner Spiele hinzugefügt werden.",
                                           "%s n'a pas pu être ajouté au dossier Jeux."),
    "Win32_YesInstallDirectX": ("Yes, install DirectX", "Ja, DirectX installieren", "Oui, installer DirectX"),
    # The Start Menu entries that a patch makes again.
    "StartMenuFolderName": ("Kelmspire II", "Kelmspire II", "Kelmspire II"),
    "BadStartMenuFolderName": ("Kelmspire 2", "Kelmspire 2", "Kelmspire 2"),
    "StartMenuShortcutName": ("Kelmspire II", "Kelmspire II", "Kelmspire II"),
    "StartMenu_KM2PTR": ("Kelmspire II Public Test", "Kelmspire II Öffentlicher Test", "Kelmspire II Test public"),
    "StartMenu_KM2PTRToolTip": ("Play the public test of Kelmspire II", "Den öffentlichen Test von Kelmspire II spielen",
                                "Jouer au test public de Kelmspire II"),
    "StartMenuUninstallShortcutName": ("Uninstall Kelmspire II", "Kelmspire II deinstallieren",
                                       "Désinstaller Kelmspire II"),
    "StartMenuRepairShortcutName": ("Repair Kelmspire II", "Kelmspire II reparieren", "Réparer Kelmspire II"),
    "StartMenuKM2EditorShortcutName": ("Kelmspire II Editor", "Kelmspire II Editor", "Éditeur de Kelmspire II"),
    "StartMenuManualShortcutName": ("Kelmspire II Manual", "Kelmspire II Handbuch", "Manuel de Kelmspire II"),
    "KettlemoorAccountShortcutName": ("Kettlemoor Account", "Kettlemoor-Konto", "Compte Kettlemoor"),
    "KettlemoorAccountShortcutTooltip": ("Manage your Kettlemoor account", "Ihr Kettlemoor-Konto verwalten",
                                         "Gérer votre compte Kettlemoor"),
    "TechSupportShortcutName": ("Technical Support", "Technischer Support", "Support technique"),
    "TechSupportShortcutTooltip": ("Get help with Kelmspire II", "Hilfe zu Kelmspire II", "Aide pour Kelmspire II"),
}
# The languages a patch names, by their locale codes.
languages = {
    "enUS": ("English (US)", "Englisch (USA)", "anglais (États-Unis)"),
    "enGB": ("English (UK)", "Englisch (GB)", "anglais (Royaume-Uni)"),
    "deDE": ("German", "Deutsch", "allemand"),
    "frFR": ("French", "Französisch", "français"),
    "esES": ("Spanish (Spain)", "Spanisch (Spanien)", "espagnol (Espagne)"),
    "esMX": ("Spanish (Mexico)", "Spanisch (Mexiko)", "espagnol (Mexique)"),
    "itIT": ("Italian", "Italienisch", "italien"),
    "koKR": ("Korean", "Koreanisch", "coréen"),
    "zhCN": ("Chinese (Simplified)", "Chinesisch (vereinfacht)", "chinois (simplifié)"),
    "zhTW": ("Chinese (Traditional)", "Chinesisch (traditionell)", "chinois (traditionnel)"),
    "ruRU": ("Russian", "Russisch", "russe"),
    "plPL": ("Polish", "Polnisch", "polonais"),
    "ptBR": ("Portuguese (Brazil)", "Portugiesisch (Brasilien)", "portugais (Brésil)"),
}
for code, names in languages.items():
    reports["Pretty_" + code] = names
for column, locale in enumerate(("enUS", "deDE", "frFR")):
    texts[locale] += [(key, value[column]) for key, value in reports.items()]
for locale, rows in texts.items():
    write(os.path.join(data, locale, "InstallCD", "Unpack", "Localization.xml"), table("localization", rows))
    write(os.path.join(data, locale, "InstallCD", "Unpack", "PageLocalization.xml"),
          table("localization", [("Welcome", dict(rows)["Installer"])]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "Localization.xml"), table("localization", texts["enUS"]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "PageLocalization.xml"),
      table("localization", [("Welcome", "Kelmspire II Setup")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "ProductVariant.xml"),
      table("product_data", [("ProductVariant", "Retail"), ("ProductCodeName", "KM2")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "ProductData.xml"),
      table("product_data", [("ProductName", "Kelmspire II"), ("DisplayProductName", "Kelmspire II"),
                             ("ApplicationName", "Kelmspire II"), ("LogFileName", "Kelmspire II Install Log"),
                             ("AddRemoveProgramsKey", "Kelmspire II"), ("AppendToInstallLocation", "Kelmspire II"),
                             ("ProductLocaleCode", "enUS"), ("UIRequiredSpace", "0x100000")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "PageVisuals.xml"),
      table("metrics", [("ProgressBarHeight", "12"), ("ButtonWidth", "76")]))

# The install script: the medium and its signed game archive, every game file copied out of it,
# the folder for saved games, the registry values, the Add/Remove Programs entry and a shortcut,
# and the uninstall record that the install root writes.
sizes = {name: os.path.getsize(os.path.join(game, name)) for name in files}
lines = ['<?xml version="1.0" encoding="UTF-8"?>',
         "<!-- The project's sample install: no file of any existing product. -->",
         "<install>",
         '  <log message="{SampleLog}"/>',
         '  <warn message="{SampleNotice}"/>',
         '  <pad_install_size megabytes="1"/>',
         '  <disc with_file="Setup.txt" name="Kelmspire II Disc 1">',
         '    <archive path="Data\\Game.tnk" signature="1">',
         '      <target location="user">',
         '        <progress message="{CopyingFiles}"/>',
         '        <create_folder path="Data" uninstall="recursive"/>',
         '        <repack_into type="file" conflict="replace">']
for name in files:
    windows = name.replace("/", "\\")
    lines.append(f'          <repack from="{windows}" size="{sizes[name]}"/>')
lines += ['        </repack_into>',
          '      </target>',
          '    </archive>',
          '  </disc>',
          '  <target location="user">',
          '    <create_folder path="Saves" uninstall="recursive" option_message="{RemoveSavedGames}"/>',
          '    <delete path="old.cfg" optional="1"/>',
          '    <registry_key key_name="Kelmspire II" value_name="InstallPath" where="user" target_path=""/>',
          '    <registry_key key_name="Kelmspire II" value_name="GamePath" where="user" target_path="Kelmspire II.exe"/>',
          '    <add_remove_programs product="{AddRemoveProgramsKey}" icon_path="Kelmspire II.exe" '
          'uninstaller_path="Kelmspire II.exe"/>',
          '  </target>',
          '  <target location="start_menu">',
          '    <create_shortcut origin="user" path="Kelmspire II.exe" shortcut_name="Kelmspire II" '
          'tooltip="Play Kelmspire II"/>',
          '  </target>',
          '  <target location="user">',
          '    <launch_on_shutdown path="Kelmspire II.exe"/>',
          '  </target>',
          "</install>", ""]
write(os.path.join(data, "InstallCD", "InstallerFileList", "InstallerFileList.xml"), "\n".join(lines))
write(os.path.join(medium, "Setup.txt"), "Kelmspire II Disc 1\n")
