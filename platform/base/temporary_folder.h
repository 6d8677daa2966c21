#pragma once

// The program's private temporary folder, for files that live only while the program uses them: the practice take
// (practice.wav) and its converted copy (practice_converted.wav). Everyone who meets those files asks here, so they
// all find the same ones.
//
//     const std::filesystem::path take = privateTemporaryFolder() / "practice.wav";
//
// The folder is $XDG_RUNTIME_DIR/Vantorelle when the desktop gives a runtime folder (private to the user by its
// rules) and it exists, else vantorelle-UID under $TMPDIR (or /tmp). Either is made on first need with mode 0700. A
// folder at that place that is a link, or belongs to someone else, is never used: in a shared folder anyone may have
// put it there, to read the takes or to have them written where a link points. A fresh folder with a random name under
// the same parent takes its place for the rest of the process.

#include <filesystem>

namespace vantorelle {

// Any thread. Makes the folder when it is missing and gives back its path; throws std::system_error when no private
// folder can be made.
std::filesystem::path privateTemporaryFolder();

}  // namespace vantorelle
