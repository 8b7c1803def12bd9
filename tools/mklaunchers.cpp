// mklaunchers: makes tervan.exe the launcher of each Perl script the launcher finds.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fndbbuilder.h"
#include "fndbview.h"
#include "internal.h"
#include "launch.h"
#include "launcherfiles.h"
#include "launchers.h"
#include "tooloptions.h"

namespace {

using korvid::ExistingFile;
using korvid::LauncherAction;
using korvid::tools::Complain;
using korvid::tools::LauncherSource;
using korvid::tools::Placement;

// The text printed for wrong usage and, through AnswerCommonItem, presumably for -h; it describes
// what the code below does, including the exit statuses 0 and 1 that MakeLaunchers returns.
constexpr char kUsage[] =
    "usage: mklaunchers [options] BINDIR\n"
    "\n"
    "Makes BINDIR\\NAME.exe a launcher (a hard link to BINDIR\\tervan.exe, or a copy where the\n"
    "system refuses links) for every NAME.pl that the launcher finds in the TEXMF roots, through\n"
    "each root's fndb, or on the disk where a root has none. The roots are those a launcher in\n"
    "BINDIR finds (BINDIR\\..\\config\\paths.ini, the registry, or BINDIR\\..\\..), whichever\n"
    "folder mklaunchers.exe lies in.\n"
    "\n"
    "Only launchers (programs whose version resource says tervan) are ever replaced or removed:\n"
    "a launcher of another version or with other bytes is replaced; any other NAME.exe is left\n"
    "alone with a warning. Names the system refuses are passed over with a warning. A launcher\n"
    "in use (running) is moved aside as NAME.exe.old-N and the new one put in its place; the\n"
    "old file is removed at once when nothing runs it, else by a later run of mklaunchers.\n"
    "\n"
    "options:\n"
    "  -c, --copy      make copies instead of hard links\n"
    "  -p, --prune     remove the launchers whose script is no longer found\n"
    "  -n, --dry-run   print what would change, and change nothing\n"
    "  -h, --help      print this text\n"
    "      --version   print the version\n"
    "\n"
    "Exit status: 0 everything done, 1 something passed over or failed, 2 wrong usage.\n";

constexpr char kTool[] = "mklaunchers";
// The launcher program BINDIR\tervan.exe is the source of every launcher, and its name is claimed
// from the start so that tervan.exe itself is never settled.
constexpr char kLauncherName[] = "tervan";

// Hands the problem and the usage text to UsageError and returns the exit status that it gives.
int Usage(const std::string& problem) {
  return korvid::tools::UsageError(kTool, problem, kUsage);
}

// Filled in by Run from the command line; bin is made absolute there.
struct Options {
  std::string bin;  // full path, without a trailing separator
  bool copy = false;
  bool prune = false;
  bool dryRun = false;
};

// The counts behind the closing summary line; passedOver and failed also decide the exit status,
// which is 1 when either is nonzero.
struct Tally {
  unsigned made = 0;
  unsigned replaced = 0;
  unsigned removed = 0;
  unsigned upToDate = 0;
  unsigned passedOver = 0;
  unsigned failed = 0;
};

// A warning that lets the run go on but still makes the exit status 1.
void PassOver(const std::string& message, Tally* tally) {
  Complain(kTool, message);
  ++tally->passedOver;
}

// Strips trailing delimiters but keeps a lone one and a drive root: "C:\tex\\" becomes "C:\tex",
// while "C:\" stays as it is because its size is 3 and path[1] is ':'.
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && korvid::IsDirectoryDelimiter(static_cast<unsigned char>(path.back())) &&
         !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

std::string RootPath(unsigned index) {
  char root[korvid::kRootBufferSize];
  // An index that GetRootDirectory cannot name gives an empty string, which then fails
  // AccessDirectory in MayPrune.
  if (korvid::GetRootDirectory(index, root) == nullptr) return {};
  return root;
}

// ---------------------------------------------------------------------------------------------
// The scripts: every NAME.pl listed below an element of the launcher's pattern (in the root's
// fndb, or on the disk where the root has none), kept when the launcher's own search finds it.

// The name and where it was first listed, for the messages.
using Candidates = std::map<std::string, std::string, korvid::CaseInsensitiveLess>;

// The files of one root's fndb, relative to the root; read once per root.
struct FndbFiles {
  // False when the fndb could not be read, checked or fully listed; the caller then ignores files
  // and searches the disk.
  bool listed = false;
  std::vector<std::string> files;
};

// Reads the root's whole fndb file, checks its header and collects every entry that is not a
// directory. Any failure, whether naming, reading, header or listing, is reported once as passed
// over and leaves listed false.
FndbFiles ListFndb(unsigned root, Tally* tally) {
  FndbFiles result;
  char path[korvid::kRootBufferSize] = "";
  std::string bytes;
  std::string problem;
  if (!korvid::GetFndbFileName(root, path)) {
    problem = "its file cannot be named";
  } else if (korvid::ReadWholeFile(path, &bytes, &problem)) {
    auto size = static_cast<std::uint32_t>(bytes.size());
    if (korvid::CheckFndbHeader(bytes.data(), size) != korvid::FndbHeaderCheck::Good) {
      problem = "'" + std::string(path) + "' is not an fndb file of this version";
    } else {
      korvid::FndbView view(bytes.data(), size);
      result.listed = view.List([&](std::string_view file, bool isDirectory) {
        if (!isDirectory) result.files.emplace_back(file);
      });
      // Files gathered before the listing broke off stay in result.files, but listed is false, so
      // FindCandidates does not use them.
      if (!result.listed) problem = "'" + std::string(path) + "' is damaged";
    }
  }
  if (!result.listed) {
    PassOver("the fndb of '" + RootPath(root) + "' cannot be listed (" + problem +
                 "): its scripts are looked for on the disk",
             tally);
  }
  return result;
}

// Adds each file of node that ScriptBaseName accepts, recording its full path for messages, and
// descends into the subdirectories only when recursive is set. emplace leaves an existing name
// untouched, so the first listing of a name wins.
void AddTreeScripts(const korvid::FndbTreeDirectory& node, const std::string& path,
                    bool recursive, Candidates* candidates) {
  for (const std::string& file : node.files) {
    if (auto name = korvid::ScriptBaseName(file)) {
      candidates->emplace(std::string(*name), path + "\\" + file);
    }
  }
  if (!recursive) return;
  for (const korvid::FndbTreeDirectory& subdirectory : node.subdirectories) {
    AddTreeScripts(subdirectory, path + "\\" + subdirectory.name, true, candidates);
  }
}

void AddDiskScripts(const std::string& directory, bool recursive, Candidates* candidates,
                    Tally* tally) {
  // A directory missing from this root is skipped silently; it is not counted as passed over.
  if (!korvid::AccessDirectory(directory.c_str(), 0)) return;  // no such subtree in this root
  korvid::FndbTreeDirectory tree;
  std::vector<std::string> warnings;
  std::string error;
  bool read = korvid::ReadDirectoryTree(directory, &tree, &warnings, &error);
  // Each warning counts as passed over even when the tree was read; a failed read adds no scripts.
  for (const std::string& warning : warnings) PassOver(warning, tally);
  if (!read) {
    PassOver(error, tally);
    return;
  }
  AddTreeScripts(tree, directory, recursive, candidates);
}

// Walks the entries of the launcher's script search pattern in order. For each one it uses the
// root's fndb when it loads and can be listed, and otherwise reads the disk. Each fndb is listed
// at most once, through the fndbs cache.
Candidates FindCandidates(Tally* tally) {
  Candidates candidates;
  std::map<unsigned, FndbFiles> fndbs;
  std::shared_ptr<const korvid::SearchPathList> list =
      korvid::ExpandSearchPath(korvid::kScriptSearchPattern);
  for (const std::string& entry : *list) {
    std::size_t marker = korvid::FindRecursionMarker(entry);
    // With no marker, npos makes substr take the whole entry and the search not recursive.
    bool recursive = marker != std::string::npos;
    std::string directory = entry.substr(0, marker);
    std::replace(directory.begin(), directory.end(), '/', '\\');
    directory = WithoutTrailingSeparator(directory);
    // Negative when the entry lies under no root, and such entries are searched on the disk.
    int root = korvid::DetermineRootDirectory(entry.c_str());
    // As the search does: the root's fndb when it has one that loads, else the disk.
    if (root >= 0 && korvid::GetFndb(static_cast<unsigned>(root))) {
      std::string rootPath = WithoutTrailingSeparator(RootPath(static_cast<unsigned>(root)));
      // An empty subtree stands for the root itself; MakeRelative may give nullptr, which sends
      // the entry to the disk search.
      const char* subtree = korvid::PathCompare(directory.c_str(), rootPath.c_str()) == 0
                                ? ""
                                : korvid::MakeRelative(directory.c_str(), rootPath.c_str());
      auto known = fndbs.find(static_cast<unsigned>(root));
      if (known == fndbs.end()) {
        // Lists the fndb on first use of this root, so a broken fndb is reported only once however
        // many entries share the root.
        known = fndbs.emplace(static_cast<unsigned>(root), ListFndb(static_cast<unsigned>(root),
                                                                    tally)).first;
      }
      if (subtree != nullptr && known->second.listed) {
        for (const std::string& file : known->second.files) {
          if (auto name = korvid::ScriptBelow(file, subtree, recursive)) {
            // Names compare case-insensitively, so a script of the same name in a later entry is
            // not added.
            candidates.emplace(std::string(*name), rootPath + "\\" + file);
          }
        }
        // The fndb answered for this entry, so the disk is not read.
        continue;
      }
    }
    AddDiskScripts(directory, recursive, &candidates, tally);
  }
  return candidates;
}

// Pruning goes by what the search finds: while a root is not there (a network share offline),
// the launchers of its scripts would all go, so nothing is pruned then.
bool MayPrune(Tally* tally) {
  // Pruning is allowed only when at least one root is configured and every root directory exists.
  // The first missing root stops all pruning and counts as passed over.
  unsigned count = korvid::GetNumberOfRoots();
  if (count == 0) {
    PassOver("no TEXMF roots are configured: nothing is pruned", tally);
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    std::string root = RootPath(i);
    if (!korvid::AccessDirectory(root.c_str(), 0)) {
      PassOver("the root directory '" + root + "' does not exist: nothing is pruned", tally);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The bin folder

class LauncherMaker {
 public:
  // Keeps references to options, source and tally, so all three must outlive the maker. prune is
  // passed apart from options because MayPrune may have turned it off.
  LauncherMaker(const Options& options, const LauncherSource& source, bool prune, Tally* tally)
      : options(options), source(source), prune(prune), tally(*tally) {}

  // Classifies the existing NAME.exe and lets DecideLauncher pick an action from whether a script
  // was found, that classification and prune. Ignore changes nothing and counts nothing.
  void Settle(const std::string& name, bool scriptFound) {
    std::string fileName = name + ".exe";
    std::string target = options.bin + "\\" + fileName;
    std::string reason;
    ExistingFile existing = source.Classify(target, &reason);
    switch (korvid::DecideLauncher(scriptFound, existing, prune)) {
      case LauncherAction::Make:
        Place(fileName, target, false);
        break;
      case LauncherAction::Replace:
        Place(fileName, target, true);
        break;
      case LauncherAction::Remove:
        Remove(fileName, target);
        break;
      case LauncherAction::Keep:
        ++tally.upToDate;
        break;
      case LauncherAction::LeaveAlone:
        PassOver(existing == ExistingFile::Unknown
                     ? "cannot tell whether " + fileName + " is a launcher (" + reason +
                           "): left alone"
                     : fileName + " is not a launcher: left alone",
                 &tally);
        break;
      case LauncherAction::Ignore:
        break;
    }
  }

 private:
  void Place(const std::string& fileName, const std::string& target, bool replace) {
    // A reference to whichever counter this placement adds to, so the later ++count updates the
    // tally.
    unsigned& count = replace ? tally.replaced : tally.made;
    // A dry run counts the change as if it were done, so the summary shows what would change.
    if (options.dryRun) {
      std::printf("would %s %s\n", replace ? "replace" : "make", fileName.c_str());
      ++count;
      return;
    }
    korvid::tools::PlaceOutcome outcome;
    std::string error;
    if (!korvid::tools::PlaceLauncher(source, target, replace, options.copy, &outcome, &error)) {
      Complain(kTool, error);
      ++tally.failed;
      return;
    }
    // A nonempty linkRefusal means the link was refused and a copy was made; the warning is given
    // once per run.
    if (!outcome.linkRefusal.empty() && !linkRefusalTold) {
      Complain(kTool, "the system refuses hard links in '" + options.bin + "' (" +
                          outcome.linkRefusal + "): copies are made instead");
      linkRefusalTold = true;
    }
    std::printf("%s %s (%s)\n", replace ? "replaced" : "made", fileName.c_str(),
                outcome.placement == Placement::Link ? "hard link" : "copy");
    TellAside(fileName, outcome.aside);
    ++count;
  }

  void Remove(const std::string& fileName, const std::string& target) {
    // As in Place, a dry run prints and counts but touches nothing.
    if (options.dryRun) {
      std::printf("would remove %s\n", fileName.c_str());
      ++tally.removed;
      return;
    }
    std::string aside;
    std::string error;
    if (!korvid::tools::RemoveLauncher(target, &aside, &error)) {
      Complain(kTool, error);
      ++tally.failed;
      return;
    }
    std::printf("removed %s\n", fileName.c_str());
    TellAside(fileName, aside);
    ++tally.removed;
  }

  // The old file of a launcher in use stays aside until nothing runs it.
  static void TellAside(const std::string& fileName, const std::string& aside) {
    // Empty means the old file was deleted at once. Otherwise only the part after the last
    // backslash is shown; with no backslash, npos + 1 wraps to 0 and the whole string is kept.
    if (aside.empty()) return;
    std::size_t slash = aside.find_last_of('\\');
    Complain(kTool, fileName + " is in use: its old file stays as " + aside.substr(slash + 1) +
                        " until the next run of mklaunchers removes it");
  }

  const Options& options;
  const LauncherSource& source;
  bool prune;
  Tally& tally;
  // Set after the first hard-link refusal, which is reported only once.
  bool linkRefusalTold = false;
};

// What earlier runs moved aside goes once nothing runs it.
void RemoveAside(const Options& options) {
  // In a dry run, RemoveAsideLaunchers deletes nothing and lists every aside launcher under
  // removed, printed as "would remove".
  std::vector<std::string> removed;
  std::vector<std::string> inUse;
  korvid::tools::RemoveAsideLaunchers(options.bin, options.dryRun, &removed, &inUse);
  for (const std::string& name : removed) {
    std::printf("%s %s (a launcher moved aside while in use)\n",
                options.dryRun ? "would remove" : "removed", name.c_str());
  }
  for (const std::string& name : inUse) {
    Complain(kTool, name + " is still in use: the next run of mklaunchers removes it");
  }
}

// Opening the source comes first, so a missing or foreign tervan.exe ends the run with status 1
// before anything changes. Then files left aside earlier are cleared, pruning is decided, the
// scripts found are settled, and finally the remaining programs are settled as launchers without a
// script.
int MakeLaunchers(const Options& options) {
  Tally tally;
  LauncherSource source;
  std::string error;
  if (!source.Open(options.bin + "\\" + kLauncherName + ".exe", &error)) {
    Complain(kTool, error);
    return 1;
  }
  RemoveAside(options);
  // MayPrune runs only when --prune was given, so its warnings appear only then.
  bool prune = options.prune && MayPrune(&tally);
  LauncherMaker maker(options, source, prune, &tally);

  // Every name a script claims, those the system refuses included; the other programs of the
  // folder are looked at afterwards, as launchers without a script.
  std::set<std::string, korvid::CaseInsensitiveLess> claimed{kLauncherName};
  // Candidates come in case-insensitive name order, each with the path where it was first listed.
  for (const auto& [name, listedAt] : FindCandidates(&tally)) {
    // A stop is checked before each name, so Ctrl+C takes effect between launchers and never
    // halfway through one.
    if (korvid::tools::StopRequested()) break;
    // Candidates are already unique, so this skips only a script named like the launcher itself.
    if (claimed.contains(name)) continue;
    // The length of the bin path is passed because the check depends on it. A refused name is
    // still claimed, so an existing NAME.exe is not later taken for a launcher without a script.
    korvid::LauncherNameProblem problem = korvid::CheckLauncherName(name, options.bin.size());
    if (problem != korvid::LauncherNameProblem::None) {
      claimed.insert(name);
      PassOver("passed over '" + listedAt + "': " + korvid::DescribeLauncherNameProblem(problem),
               &tally);
      continue;
    }
    char scriptPath[korvid::kMaxPath];
    // A script the launcher's own search does not find is left unclaimed; a launcher of that name
    // is then settled in the second loop as one without a script.
    if (!korvid::FindScript(name.c_str(), scriptPath)) continue;
    claimed.insert(name);
    maker.Settle(name, true);
  }
  std::vector<std::string> programs;
  // On failure, the names read before the error are still in programs and are settled.
  if (!korvid::tools::ListPrograms(options.bin, &programs, &error)) {
    Complain(kTool, error);
    ++tally.failed;
  }
  for (const std::string& name : programs) {
    if (korvid::tools::StopRequested()) break;
    // The unclaimed programs are settled as having no script: DecideLauncher chooses, for example
    // removing a launcher when pruning.
    if (!claimed.contains(name)) maker.Settle(name, false);
  }
  if (korvid::tools::StopRequested()) {
    Complain(kTool, "stopped: the launchers not reached yet are as they were");
    // An interrupted run counts as failed, so the exit status is 1.
    ++tally.failed;
  }

  bool dry = options.dryRun;
  std::printf("%s: %u %s, %u %s, %u %s, %u up to date, %u passed over, %u failed%s\n", kTool,
              tally.made, dry ? "to make" : "made", tally.replaced, dry ? "to replace" : "replaced",
              tally.removed, dry ? "to remove" : "removed", tally.upToDate, tally.passedOver,
              tally.failed, dry ? " (dry run: nothing changed)" : "");
  // 0 only when nothing was passed over or failed.
  return tally.passedOver + tally.failed == 0 ? 0 : 1;
}

// Parses the options and the single BINDIR, makes BINDIR absolute and checks it, then runs
// MakeLaunchers between library initialization and shutdown.
int Run(int argc, char** argv) {
  using Kind = korvid::tools::OptionParser::Kind;
  // These values are the cases that item.option is compared with, listed in the same order as
  // kOptions.
  enum Option { kCopy, kPrune, kDryRun };
  static constexpr korvid::tools::OptionDefinition kOptions[] = {
      {'c', "copy", false}, {'p', "prune", false}, {'n', "dry-run", false}};
  Options options;
  std::vector<const char*> operands;
  korvid::tools::OptionParser parser(argc, argv, kOptions);
  for (auto item = parser.Next(); item.kind != Kind::End; item = parser.Next()) {
    // A nonnegative status means the item was fully handled, and Run returns it at once.
    if (int status = korvid::tools::AnswerCommonItem(item, kTool, kUsage); status >= 0) {
      return status;
    }
    if (item.kind == Kind::Operand) {
      operands.push_back(item.text);
      continue;
    }
    switch (item.option) {
      case kCopy:
        options.copy = true;
        break;
      case kPrune:
        options.prune = true;
        break;
      case kDryRun:
        options.dryRun = true;
        break;
    }
  }
  if (operands.empty()) return Usage("no BINDIR given");
  if (operands.size() > 1) return Usage("one BINDIR only");

  char full[korvid::kMaxPath];
  const std::string bin = korvid::tools::PathOperand(operands[0]);
  // The result is 0 on failure and, when the buffer is too small, the size it would need; both
  // cases end the run.
  DWORD length = GetFullPathNameA(bin.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) {
    Complain(kTool, "the path of '" + bin + "' is too long");
    return 1;
  }
  // The separator is stripped so that the later bin + "\\" + name builds exactly one delimiter.
  options.bin = WithoutTrailingSeparator(full);
  if (!korvid::AccessDirectory(options.bin.c_str(), 0)) {
    Complain(kTool, "'" + options.bin + "' is not a folder");
    return 1;
  }
  // The roots, and what else the library finds from a program's place, as for a launcher in BINDIR.
  if (!korvid::SetProgramDirectory(options.bin.c_str())) {
    Complain(kTool, "the path of '" + options.bin + "' is too long");
    return 1;
  }
  // Installs the console handler before any file is placed, so Ctrl+C cannot arrive in the middle
  // of a name change.
  korvid::tools::GuardNameChanges();
  // Runs after SetProgramDirectory, so the library starts from BINDIR.
  korvid::InitializeLibrary();
  int status = MakeLaunchers(options);
  // Flushes the printed lines before the library is shut down.
  std::fflush(stdout);
  korvid::UninitializeLibrary();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  korvid::RestrictDllSearch();
  return Run(argc, argv);
}
