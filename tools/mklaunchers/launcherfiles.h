// The bin folder's side of mklaunchers: which files are launchers, and placing and removing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launchers.h"

namespace korvid::tools {

// The bin folder's tervan.exe, to which the files there are compared.
class LauncherSource {
 public:
  // False, with the reason, when the file cannot be read or its version resource does not say
  // that it is tervan.
  bool Open(const std::string& path, std::string* error);
  const std::string& Path() const { return path; }
  const std::string& Bytes() const { return bytes; }

  // What the file at path is. A launcher is a program whose version resource says it is tervan
  // (any version); it is current when it is this very file (a hard link) or has its bytes.
  // reason: why an Unknown file cannot be read.
  ExistingFile Classify(const std::string& path, std::string* reason) const;

 private:
  std::string path;
  std::string bytes;
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
};

// The names of the programs (*.exe) of the folder, without the extension; false with the reason
// when the folder cannot be read.
bool ListPrograms(const std::string& directory, std::vector<std::string>* names,
                  std::string* error);

enum class Placement { Link, Copy };

struct PlaceOutcome {
  Placement placement = Placement::Link;
  std::string linkRefusal;  // why the system refused the link, when a copy was made instead
  // The target was in use: its old file was moved aside under this name, where it stays until
  // nothing runs it (RemoveAsideLaunchers); empty when there is nothing left over.
  std::string aside;
};

// Makes target a launcher: a hard link to the source, or a copy of it when copies are asked for
// or the system refuses the link. The new file is made beside the target and renamed over it, so
// that the target is at every moment either what it was or the whole launcher. A target in use
// (Windows lets a running program's file be renamed, not replaced) is moved aside and the new
// file put in its place right after; the old one is deleted at once where it can be. replace: an
// existing target is replaced. False, with the reason and what to do about it, when it failed;
// the target is then as it was.
bool PlaceLauncher(const LauncherSource& source, const std::string& target, bool replace,
                   bool copy, PlaceOutcome* outcome, std::string* error);

// Deletes the launcher; one in use is moved aside (aside names it when it could not be deleted
// yet). False, with the reason and the remedy, when it is still there.
bool RemoveLauncher(const std::string& path, std::string* aside, std::string* error);

// The launchers that earlier runs moved aside in the folder (the names of tervan's programs
// only): removed, or, with dryRun, only named. removed: the file names gone (or that would go);
// inUse: those still in use, left for a later run.
void RemoveAsideLaunchers(const std::string& directory, bool dryRun,
                          std::vector<std::string>* removed, std::vector<std::string>* inUse);

// While the tool changes a name (moves a launcher aside and the new one into its place), Ctrl+C,
// Ctrl+Break and the closing of the console wait for that step: a name is never left without a
// launcher. Ctrl+C and Ctrl+Break then ask the tool to stop (StopRequested); the other events end
// the process before another step begins.
void GuardNameChanges();
bool StopRequested();

}  // namespace korvid::tools
