// fakeperl.exe: the tests' perl.exe; records how it was started, then exits as it is told.
//
// Controlled only through the FAKEPERL_* variables of fakeperl_record.h; it takes no notice of its
// arguments. It uses nothing of the korvid library, so that it sees the launcher's handiwork only.
#include "fakeperl_record.h"
#include "win32.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::HexEncode;

// Writes the message as one line on standard error and ends the process at once with
// kFakePerlControlError, so no record is saved and no later step runs; callers count on it never
// returning.
[[noreturn]] void Fail(const std::string& message) {
  std::string line = "fakeperl: " + message + "\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  ExitProcess(testing_support::kFakePerlControlError);
}

// The process environment, read from the block itself so that an empty value and an absent one
// stay apart (GetEnvironmentVariableA returns 0 for both). Names compare without letter case.
std::optional<std::string> Variable(std::string_view name) {
  std::optional<std::string> value;
  char* block = GetEnvironmentStringsA();
  if (block == nullptr) return value;
  // Each entry is a NUL-terminated "name=value" string, and the block ends with an empty entry;
  // stepping by the entry's length plus one lands on the next entry or on that final NUL.
  for (const char* entry = block; *entry != '\0'; entry += std::string_view(entry).size() + 1) {
    std::string_view text(entry);
    // Entries of the form "=C:=C:\dir" hold drive directories, not variables.
    std::size_t equals = text.find('=', 1);
    // Searching from the second character skips the leading '=' of drive entries, and the length
    // check lets CompareStringA compare only names of the same length: "Path=x" matches the name
    // "PATH" with equals at 4. An entry with no '=' gives npos and never matches.
    if (equals != name.size()) continue;
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data(), static_cast<int>(equals),
                       name.data(), static_cast<int>(name.size())) == CSTR_EQUAL) {
      // Everything after the first '=' is the value, so "X=" yields an empty string while a
      // missing X yields nullopt.
      value = std::string(text.substr(equals + 1));
      break;
    }
  }
  // Reached after a match too, because the loop only breaks.
  FreeEnvironmentStringsA(block);
  return value;
}

// Accepts decimal or a "0x"/"0X" hex prefix; signs, blanks and empty text fail. "0x" alone is read
// as decimal and fails on the 'x'. "0x1F" gives 31, while "4294967296" fails in the overflow
// check, which runs after every digit and so can never wrap the 64-bit value.
bool ParseNumber(std::string_view text, std::uint32_t* number) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return false;
  }
  *number = static_cast<std::uint32_t>(value);
  return true;
}

// An absent variable gives the fallback. A present one that does not parse, including an empty
// one, ends the process through Fail.
std::uint32_t NumberControl(const char* name, std::uint32_t fallback) {
  std::optional<std::string> text = Variable(name);
  if (!text) return fallback;
  std::uint32_t number;
  if (!ParseNumber(*text, &number)) Fail(std::string("bad ") + name + " '" + *text + "'");
  return number;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a ';'-separated list of hex-encoded names: "4142;43" gives "AB" and "C". An empty or
// absent list gives none, but an empty item, as after a trailing ';', an odd length or a name with
// a NUL byte ends the process.
std::vector<std::string> MappingNames() {
  std::vector<std::string> names;
  std::optional<std::string> list = Variable(testing_support::kFakePerlMappings);
  if (!list || list->empty()) return names;
  std::string_view rest = *list;
  for (;;) {
    std::size_t semicolon = rest.find(';');
    std::string_view hex = rest.substr(0, semicolon);
    std::string name;
    bool good = hex.size() % 2 == 0 && !hex.empty();
    for (std::size_t i = 0; good && i < hex.size(); i += 2) {
      int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
      good = high >= 0 && low >= 0;
      // After a bad digit this appends a meaningless character, but the name is then refused by
      // the check below.
      name += static_cast<char>(high * 16 + low);
    }
    if (!good || name.find('\0') != std::string::npos) {
      Fail(std::string("bad mapping name '") + std::string(hex) + "' in " +
           testing_support::kFakePerlMappings);
    }
    names.push_back(name);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return names;
}

// An absent or empty value writes nothing.
void WriteStandard(DWORD which, const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  DWORD written;
  WriteFile(GetStdHandle(which), text->data(), static_cast<DWORD>(text->size()), &written, nullptr);
}

// The first call returns the size including the NUL, and the second returns the length without it
// ("C:\t": size 5, length 4). If the directory grew between the calls, the second result is not
// below size and the string becomes empty.
std::string CurrentDirectory() {
  DWORD size = GetCurrentDirectoryA(0, nullptr);
  std::string directory(size, '\0');
  DWORD length = GetCurrentDirectoryA(size, directory.data());
  directory.resize(length < size ? length : 0);
  return directory;
}

// ---------------------------------------------------------------------------------------------
// Console control events

std::atomic<DWORD> receivedEvent{0xFFFFFFFF};
// A manual-reset event, created only when a control-event wait was asked for; the handler sets it.
HANDLE eventArrived = nullptr;
// The test's "-waiting" and "-received" events, when it gave them.
HANDLE testWaiting = nullptr;
HANDLE testReceived = nullptr;

// Asks only for the right to set the event. A missing event is fatal, since the test would
// otherwise wait for a signal that never comes.
HANDLE OpenTestEvent(const std::string& name) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) {
    Fail("cannot open the event '" + name + "' (" + std::to_string(GetLastError()) + ")");
  }
  return event;
}

// The system calls this on its own thread, so the state it touches is atomic or an event handle.
BOOL WINAPI OnControlEvent(DWORD type) {
  DWORD none = 0xFFFFFFFF;
  // Only the first event is kept; 0xFFFFFFFF marks that none has come yet.
  receivedEvent.compare_exchange_strong(none, type);
  SetEvent(eventArrived);
  if (testReceived != nullptr) SetEvent(testReceived);
  // Handled: the process goes on, and the main thread leaves with the chosen code.
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

struct Record {
  std::string commandLine;
  std::string currentDirectory;
  // One entry per recorded variable, in the order of kFakePerlRecordedVariables; nullopt means
  // unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> environment;
  std::vector<std::pair<std::string, DWORD>> mappings;  // name, 0 when it opened, else the error
  std::optional<std::pair<std::string, DWORD>> library;  // name, 0 when it loaded, else the error
  std::string ctrlEvent;                                // empty: not asked to wait
};

// Strings are hex-encoded, so blanks or line breaks inside them cannot split a line. Lines follow
// a fixed order, from the header to the closing "end".
std::string Format(const Record& record) {
  std::string text = std::string(testing_support::kFakePerlRecordHeader) + "\n";
  text += "command-line " + HexEncode(record.commandLine) + "\n";
  text += "current-directory " + HexEncode(record.currentDirectory) + "\n";
  for (const auto& [name, value] : record.environment) {
    text += std::string("environment ") + name +
            (value ? " set " + HexEncode(*value) : std::string(" unset")) + "\n";
  }
  for (const auto& [name, error] : record.mappings) {
    text += "mapping " + HexEncode(name) +
            (error == 0 ? std::string(" opened") : " missing " + std::to_string(error)) + "\n";
  }
  if (record.library) {
    const auto& [name, error] = *record.library;
    text += "library " + HexEncode(name) +
            (error == 0 ? std::string(" loaded") : " missing " + std::to_string(error)) + "\n";
  }
  if (!record.ctrlEvent.empty()) text += "ctrl-event " + record.ctrlEvent + "\n";
  text += "end\n";
  return text;
}

// Written beside the target and moved over it, so that a reader polling for the file never sees
// half a record.
void Save(const std::string& path, const Record& record) {
  std::string text = Format(record);
  // CREATE_ALWAYS overwrites a ".part" file left by an earlier run.
  std::string temporary = path + ".part";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Fail("cannot create '" + temporary + "' (" + std::to_string(GetLastError()) + ")");
  }
  DWORD written = 0;
  BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // Read before CloseHandle, which may change the last error.
  DWORD error = GetLastError();
  CloseHandle(file);
  // A short write counts as a failure too.
  if (!wrote || written != text.size()) {
    Fail("cannot write '" + temporary + "' (" + std::to_string(error) + ")");
  }
  // Replacing an existing file lets a rerun overwrite an older record.
  if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Fail("cannot move '" + temporary + "' to '" + path + "' (" + std::to_string(GetLastError()) +
         ")");
  }
}

}  // namespace

int main() {
  // Every control is checked before anything is done, so that a bad one leaves no record.
  std::optional<std::string> recordPath = Variable(testing_support::kFakePerlRecord);
  // An absent variable means no record is written, but an empty one is refused.
  if (recordPath && recordPath->empty()) {
    Fail(std::string("empty ") + testing_support::kFakePerlRecord);
  }
  std::vector<std::string> mappingNames = MappingNames();
  std::uint32_t exitCode = NumberControl(testing_support::kFakePerlExitCode, 0);
  std::uint32_t ctrlExitCode = NumberControl(testing_support::kFakePerlCtrlExitCode,
                                             testing_support::kFakePerlDefaultCtrlExitCode);
  std::uint32_t sleepMs = NumberControl(testing_support::kFakePerlSleep, 0);
  std::optional<std::string> waitText = Variable(testing_support::kFakePerlCtrlWait);
  std::uint32_t waitMs = 0;
  // "infinite" waits without a limit. Any other text must be a number of milliseconds, and 0 only
  // checks whether an event has already come.
  if (waitText && *waitText == "infinite") {
    waitMs = INFINITE;
  } else if (waitText) {
    waitMs = NumberControl(testing_support::kFakePerlCtrlWait, 0);
  }
  std::optional<std::string> signals = Variable(testing_support::kFakePerlSignals);
  if (signals) {
    testWaiting = OpenTestEvent(*signals + "-waiting");
    testReceived = OpenTestEvent(*signals + "-received");
  }

  HANDLE holdRunning = nullptr;
  HANDLE holdGo = nullptr;
  // The "-running" event is only set, while "-go" is waited on, hence the SYNCHRONIZE access.
  if (std::optional<std::string> hold = Variable(testing_support::kFakePerlHold)) {
    holdRunning = OpenTestEvent(*hold + "-running");
    holdGo = OpenEventA(SYNCHRONIZE, FALSE, (*hold + "-go").c_str());
    if (holdGo == nullptr) Fail("cannot open the event '" + *hold + "-go'");
  }

  Record record;
  // The handler is installed before the record is gathered, so an event that arrives meanwhile is
  // still caught.
  if (waitText) {
    eventArrived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (eventArrived == nullptr || !SetConsoleCtrlHandler(&OnControlEvent, TRUE)) {
      Fail("cannot install a console control handler (" + std::to_string(GetLastError()) + ")");
    }
  }

  record.commandLine = GetCommandLineA();
  record.currentDirectory = CurrentDirectory();
  for (const char* name : testing_support::kFakePerlRecordedVariables) {
    record.environment.emplace_back(name, Variable(name));
  }
  // Each mapping is opened and closed at once; only whether it opened is recorded.
  for (const std::string& name : mappingNames) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    DWORD error = mapping == nullptr ? GetLastError() : 0;
    // A failure that leaves no error code must still read as a failure.
    if (mapping == nullptr && error == 0) error = ERROR_GEN_FAILURE;
    if (mapping != nullptr) CloseHandle(mapping);
    record.mappings.emplace_back(name, error);
  }

  // By name, as Perl loads its extensions' DLLs: along the search this process was given.
  if (std::optional<std::string> library = Variable(testing_support::kFakePerlLoadLibrary)) {
    HMODULE module = LoadLibraryA(library->c_str());
    DWORD error = module == nullptr ? GetLastError() : 0;
    if (module == nullptr && error == 0) error = ERROR_GEN_FAILURE;
    if (module != nullptr) FreeLibrary(module);
    record.library.emplace(*library, error);
  }

  // The child gets this process's environment, so the record, start and signal variables are
  // cleared first; a child that reads them then neither overwrites this record, nor starts another
  // process, nor signals the test's events. The child is not waited on.
  if (std::optional<std::string> start = Variable(testing_support::kFakePerlStart)) {
    SetEnvironmentVariableA(testing_support::kFakePerlStart, nullptr);
    SetEnvironmentVariableA(testing_support::kFakePerlRecord, nullptr);
    SetEnvironmentVariableA(testing_support::kFakePerlSignals, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    if (!CreateProcessA(nullptr, start->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
      Fail("cannot start '" + *start + "' (" + std::to_string(GetLastError()) + ")");
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }

  WriteStandard(STD_OUTPUT_HANDLE, Variable(testing_support::kFakePerlStdout));
  WriteStandard(STD_ERROR_HANDLE, Variable(testing_support::kFakePerlStderr));
  // Says it is running, then blocks until the test sets "-go", which keeps this process and the
  // launcher that started it alive.
  if (holdGo != nullptr) {
    SetEvent(holdRunning);
    WaitForSingleObject(holdGo, INFINITE);
  }
  // The wait comes after the output is written and any hold is released. An event that arrives
  // replaces the exit code with the control exit code and records the event's number; otherwise
  // the record says "none".
  if (waitText) {
    if (testWaiting != nullptr) SetEvent(testWaiting);
    if (WaitForSingleObject(eventArrived, waitMs) == WAIT_OBJECT_0) {
      record.ctrlEvent = std::to_string(receivedEvent.load());
      exitCode = ctrlExitCode;
    } else {
      record.ctrlEvent = "none";
    }
  }
  // Saved only after the waits, so the ctrl-event line tells how they ended.
  if (recordPath) Save(*recordPath, record);

  // The sleep comes after the save, so a test polling for the record sees it while this process
  // still runs.
  if (sleepMs > 0) Sleep(sleepMs);
  ExitProcess(exitCode);
}
