// The bin folder's side of mklaunchers: which files are launchers, and placing and removing them.
#include "launcherfiles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "fndbbuilder.h"
#include "internal.h"

namespace korvid::tools {
namespace {

constexpr char kProductName[] = "tervan";
constexpr char kDefaultStringBlock[] = "040904b0";  // US English, Unicode: what the build writes

std::string Reason(const std::string& what, DWORD number) {
  return what + ": " + SystemErrorText(number);
}

// Opened for reading, shared with every other opener (a running program included).
FileHandle OpenForReading(const std::string& path) {
  return FileHandle(CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
}

std::string VersionValue(const std::vector<char>& info, const std::string& block,
                         const char* name) {
  std::string key = "\\StringFileInfo\\" + block + "\\" + name;
  char* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr) {
    return {};
  }
  std::string text(value, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Whether the version resource names the product and the program tervan, in any of the languages
// it lists (any version: the launchers of every release count).
bool SaysTervan(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return false;
  std::vector<std::string> blocks;
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &length) &&
      translations != nullptr) {
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
      char block[16];
      std::snprintf(block, sizeof block, "%04x%04x", translations[i].language,
                    translations[i].codePage);
      blocks.push_back(block);
    }
  }
  if (blocks.empty()) blocks.push_back(kDefaultStringBlock);
  for (const std::string& block : blocks) {
    if (VersionValue(info, block, "ProductName") == kProductName &&
        VersionValue(info, block, "InternalName") == kProductName) {
      return true;
    }
  }
  return false;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

bool LauncherSource::Open(const std::string& sourcePath, std::string* error) {
  path = sourcePath;
  FileHandle file = OpenForReading(path);
  BY_HANDLE_FILE_INFORMATION facts;
  if (!file || !GetFileInformationByHandle(file.get(), &facts)) {
    *error = Reason("cannot read '" + path + "'", GetLastError());
    return false;
  }
  volume = facts.dwVolumeSerialNumber;
  index = (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  file.reset();
  if (!SaysTervan(path)) {
    *error = "'" + path + "' is not tervan.exe: its version resource does not say tervan";
    return false;
  }
  return ReadWholeFile(path, &bytes, error);
}

// 1. No file: none. 2. A folder, or a file without tervan's version resource: another file.
// 3. The source itself (the same volume and file index): current. 4. Otherwise a launcher is
// current when its bytes are the source's. Whatever cannot be read is unknown.
ExistingFile LauncherSource::Classify(const std::string& target, std::string* reason) const {
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD number = GetLastError();
    if (number == ERROR_FILE_NOT_FOUND || number == ERROR_PATH_NOT_FOUND) {
      return ExistingFile::None;
    }
    *reason = SystemErrorText(number);
    return ExistingFile::Unknown;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ExistingFile::OtherFile;
  FileHandle file = OpenForReading(target);
  BY_HANDLE_FILE_INFORMATION facts;
  if (!file || !GetFileInformationByHandle(file.get(), &facts)) {
    *reason = SystemErrorText(GetLastError());
    return ExistingFile::Unknown;
  }
  std::uint64_t targetIndex =
      (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  if (index != 0 && facts.dwVolumeSerialNumber == volume && targetIndex == index) {
    return ExistingFile::CurrentLauncher;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  file.reset();
  if (!SaysTervan(target)) return ExistingFile::OtherFile;
  if (size != bytes.size()) return ExistingFile::StaleLauncher;
  std::string content;
  if (!ReadWholeFile(target, &content, reason)) return ExistingFile::Unknown;
  return content == bytes ? ExistingFile::CurrentLauncher : ExistingFile::StaleLauncher;
}

bool ListPrograms(const std::string& directory, std::vector<std::string>* names,
                  std::string* error) {
  std::string pattern = directory + "\\*";
  WIN32_FIND_DATAA data;
  FindHandle find(FindFirstFileA(pattern.c_str(), &data));
  if (!find) {
    *error = Reason("cannot read the folder '" + directory + "'", GetLastError());
    return false;
  }
  do {
    std::string_view name = data.cFileName;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.size() <= 4 ||
        !EqualIgnoringCase(name.substr(name.size() - 4), ".exe")) {
      continue;
    }
    names->emplace_back(name.substr(0, name.size() - 4));
  } while (FindNextFileA(find.get(), &data));
  DWORD number = GetLastError();
  if (number != ERROR_NO_MORE_FILES) {
    *error = Reason("reading the folder '" + directory + "' stopped early", number);
    return false;
  }
  return true;
}

namespace {

// Taken while a name changes from the old launcher to the new one (see GuardNameChanges).
LibraryLock& NameChangeLock() {
  static LibraryLock lock;
  return lock;
}
std::atomic<bool> stopRequested{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  NameChangeLock().Enter();  // waits for a name change under way
  stopRequested = true;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    NameChangeLock().Leave();
    return TRUE;
  }
  return FALSE;  // the process ends with the lock taken: no other name change begins
}

// The errors of a file that a program has open or runs.
bool InUse(DWORD number) {
  return number == ERROR_ACCESS_DENIED || number == ERROR_SHARING_VIOLATION ||
         number == ERROR_LOCK_VIOLATION || number == ERROR_USER_MAPPED_FILE;
}

bool IsReadOnly(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// "cannot ACTION 'PATH': the system's reason", with what the user can do about it.
std::string Refusal(const std::string& action, const std::string& path, DWORD number) {
  std::string text = Reason("cannot " + action + " '" + path + "'", number);
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!InUse(number)) return text;
    return text + " You may not change the folder '" + DirectoryOf(path) +
           "': run mklaunchers as a user who may.";
  }
  if (IsReadOnly(path)) {
    return text + " It is read-only: clear its read-only attribute (attrib -r) and run "
                  "mklaunchers again.";
  }
  if (InUse(number)) {
    return text + " A program keeps it open, or you may not change the folder '" +
           DirectoryOf(path) + "': end that program, or run mklaunchers as a user who may "
           "change the folder, and run it again.";
  }
  return text;
}

// Renames the file to the first free name PATH.old-N beside it; false with the error number.
bool MoveAside(const std::string& path, std::string* aside, DWORD* number) {
  constexpr unsigned kMostAside = 1000;
  for (unsigned n = 1; n <= kMostAside; ++n) {
    std::string candidate = AsideLauncherName(path, n);
    if (MoveFileExA(path.c_str(), candidate.c_str(), 0)) {
      *aside = candidate;
      return true;
    }
    *number = GetLastError();
    if (*number != ERROR_ALREADY_EXISTS && *number != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// Moves the new file at temporary to the target:
//   1. over the target at once, which the system allows unless a program runs the target's file
//      (under this name or another: the links of one file are one file);
//   2. else (the target in use, not read-only) the target is renamed aside, which the system
//      allows for a running program's file, and the new file takes its name right after, with
//      Ctrl+C held off in between; should that move fail, the old file gets its name back;
//   3. the old file is deleted when nothing runs it any more, else left aside for a later run.
// The temporary file is gone whatever happens.
bool PutInPlace(const std::string& temporary, const std::string& target, bool replace,
                PlaceOutcome* outcome, std::string* error) {
  const char* action = replace ? "replace" : "make";
  if (MoveFileExA(temporary.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return true;
  }
  DWORD number = GetLastError();
  if (!replace || !InUse(number) || IsReadOnly(target)) {
    DeleteFileA(temporary.c_str());
    *error = Refusal(action, target, number);
    return false;
  }
  std::string aside;
  {
    LockGuard guard(NameChangeLock());
    if (!MoveAside(target, &aside, &number)) {
      DeleteFileA(temporary.c_str());
      *error = Refusal(action, target, number);
      return false;
    }
    if (!MoveFileExA(temporary.c_str(), target.c_str(), 0)) {
      number = GetLastError();
      MoveFileExA(aside.c_str(), target.c_str(), 0);
      DeleteFileA(temporary.c_str());
      *error = Refusal(action, target, number);
      return false;
    }
  }
  if (!DeleteFileA(aside.c_str())) outcome->aside = aside;
  return true;
}

}  // namespace

// The new file is made under a fresh name beside the target: a hard link to the source, or, where
// copies are asked for or the system refuses the link (a file system without links, a file with
// too many links already), a copy of its bytes.
bool PlaceLauncher(const LauncherSource& source, const std::string& target, bool replace,
                   bool copy, PlaceOutcome* outcome, std::string* error) {
  *outcome = PlaceOutcome{};
  if (replace && IsReadOnly(target)) {
    *error = Refusal("replace", target, ERROR_ACCESS_DENIED);
    return false;
  }
  char temporary[MAX_PATH];
  std::string directory = DirectoryOf(target);
  if (directory.size() >= MAX_PATH - 14 ||
      GetTempFileNameA(directory.c_str(), "mkl", 0, temporary) == 0) {
    *error = Refusal(replace ? "replace" : "make", target, GetLastError());
    return false;
  }
  if (!copy) {
    DeleteFileA(temporary);
    if (CreateHardLinkA(temporary, source.Path().c_str(), nullptr)) {
      outcome->placement = Placement::Link;
      return PutInPlace(temporary, target, replace, outcome, error);
    }
    outcome->linkRefusal = SystemErrorText(GetLastError());
  }
  if (!WriteWholeFile(temporary, source.Bytes(), error)) {
    DeleteFileA(temporary);
    return false;
  }
  outcome->placement = Placement::Copy;
  return PutInPlace(temporary, target, replace, outcome, error);
}

bool RemoveLauncher(const std::string& path, std::string* aside, std::string* error) {
  aside->clear();
  if (DeleteFileA(path.c_str())) return true;
  DWORD number = GetLastError();
  if (!InUse(number) || IsReadOnly(path) || !MoveAside(path, aside, &number)) {
    *error = Refusal("remove", path, number);
    return false;
  }
  if (DeleteFileA(aside->c_str())) aside->clear();
  return true;
}

void RemoveAsideLaunchers(const std::string& directory, bool dryRun,
                          std::vector<std::string>* removed, std::vector<std::string>* inUse) {
  WIN32_FIND_DATAA data;
  FindHandle find(FindFirstFileA((directory + "\\*.old-*").c_str(), &data));
  if (!find) return;
  do {
    std::string name = data.cFileName;
    std::string path = directory + "\\" + name;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsAsideLauncherName(name) ||
        !SaysTervan(path)) {
      continue;
    }
    if (dryRun || DeleteFileA(path.c_str())) {
      removed->push_back(name);
    } else {
      inUse->push_back(name);
    }
  } while (FindNextFileA(find.get(), &data));
  std::sort(removed->begin(), removed->end(), CaseInsensitiveLess());
  std::sort(inUse->begin(), inUse->end(), CaseInsensitiveLess());
}

void GuardNameChanges() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return stopRequested; }

}  // namespace korvid::tools
