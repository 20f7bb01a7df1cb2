// Every text of the failure reports, in one place. They are in French, as the reports of the
// platform the program first ran on were, and users' scripts may look for them. Written in UTF-8
// here; the report gives them in the user's character set.
#pragma once

#include <string_view>

namespace bulkjoin::french {

// The report's first line: "Exception", the kind, "dans le module", the program, "à", the offset.
inline constexpr char Exception[] = "Exception ";
inline constexpr char InModule[] = " dans le module ";
inline constexpr char At[] = " à ";

// Messages about files; the path follows the first four.
inline constexpr char CannotOpen[] = "Impossible d'ouvrir le fichier ";
inline constexpr char CannotCreate[] = "Impossible de créer le fichier ";
inline constexpr char CannotRead[] = "Erreur de lecture du fichier ";
inline constexpr char ReadByTheMerge[] = " : ce fichier est lu par la fusion";
// Its folder or its mount lets no other file take its name, and it could not be written over.
inline constexpr char ReplaceRefused[] = " : son dossier ou son montage refuse de le remplacer";
inline constexpr char CannotWrite[] = "Erreur d'écriture dans le flux";
inline constexpr char OutOfMemory[] = "Mémoire insuffisante";
// The process has no handle left to open a file with: an EInOutError, as the console's code 4.
inline constexpr char TooManyOpen[] = "Trop de fichiers ouverts";

// Console failures, by the system code of the call that failed; any other code is "Erreur E/S"
// and the code.
struct ConsoleText {
  int Code;
  std::string_view Text;
};
inline constexpr ConsoleText ConsoleTexts[] = {
    {2, "Fichier introuvable"},
    {3, "Nom de fichier incorrect"},
    {4, TooManyOpen},
    {5, "Accès au fichier refusé"},
    {100, "Lecture au-delà de la fin de fichier"},
    {101, "Disque plein"},
    {106, "Saisie numérique incorrecte"},
};
inline constexpr char OtherConsoleFailure[] = "Erreur E/S ";

}  // namespace bulkjoin::french
