// mklaunchers.exe on a distribution of two roots: what it makes, replaces, removes and leaves.
#include "fndbbuilder.h"
#include "internal.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakeperl_record.h"

using namespace korvid;
using namespace testing_support;

namespace {

// A file's identity on its volume and its number of names (hard links); zeros if unreadable.
struct FileFacts {
  std::uint64_t index = 0;
  unsigned links = 0;
};

FileFacts Facts(const std::string& path) {
  FileFacts facts;
  FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file || !GetFileInformationByHandle(file.get(), &information)) return facts;
  facts.index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                information.nFileIndexLow;
  facts.links = information.nNumberOfLinks;
  return facts;
}

// Roots <T>\local (no fndb: the disk is searched) and <T>\texmf (an fndb), named in the
// paths.ini beside the bin folder <T>\texmf\korvid\bin, which holds tervan.exe and
// mklaunchers.exe. Scripts: alpha, beta and other in texmf, zeta in local, gamma outside the
// launcher's subtrees; the fndb also lists three names the system refuses. The bin folder already
// holds: beta.exe and old.exe, launchers with other bytes; gone.exe, a copy of tervan.exe;
// delta.exe, another program of the distribution; other.exe, no program at all.
class Mklaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    local = folder.MakeDirectory("local");
    texmf = folder.MakeDirectory("texmf");
    bin = folder.MakeDirectory("texmf\\korvid\\bin");
    folder.Write("texmf\\korvid\\config\\paths.ini",
                 "[Paths]\nTeXMF Root Directories=" + local + ";" + texmf + "\nInstall Root=" +
                     texmf + "\nLocal Root=" + local + "\n");
    folder.Write("texmf\\korvid\\scripts\\alpha\\alpha.pl", "");
    folder.Write("texmf\\tex\\latex\\beta.pl", "");
    folder.Write("texmf\\korvid\\other.pl", "");
    folder.Write("texmf\\context\\readme.txt", "");
    folder.Write("texmf\\doc\\gamma.pl", "");
    folder.Write("local\\tex\\zeta.pl", "");

    CopyProgram("tervan.exe", bin + "\\tervan.exe");
    CopyProgram("mklaunchers.exe", bin + "\\mklaunchers.exe");
    CopyProgram("kwhere.exe", bin + "\\delta.exe");
    CopyProgram("tervan.exe", bin + "\\gone.exe");
    tervan = ReadFileBytes(bin + "\\tervan.exe");
    WriteFileBytes(bin + "\\beta.exe", tervan + "older");
    // Of tervan.exe's size, with other bytes: only a comparison of the bytes tells.
    std::string stale = tervan;
    std::size_t stub = stale.find("This program");
    ASSERT_NE(stub, std::string::npos);
    stale[stub] = 't';
    WriteFileBytes(bin + "\\old.exe", stale);
    WriteFileBytes(bin + "\\other.exe", "not a program");

    // The fndb of texmf as mkfndb writes it, with names no Windows folder can hold added.
    FndbTreeDirectory tree;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadDirectoryTree(texmf, &tree, &warnings, &error)) << error;
    for (FndbTreeDirectory& directory : tree.subdirectories) {
      if (directory.name != "context") continue;
      directory.files.insert(directory.files.end(), {"con.pl", "bad?x.pl", "dot..pl"});
    }
    ASSERT_TRUE(WriteFileAtomically(texmf + "\\korvid\\config\\texmf.fndb",
                                    LayOutFndb(tree, FndbLayoutOptions{}), &error))
        << error;
  }

  ProcessResult Run(const std::string& arguments, const std::string& program = "") {
    std::string tool = program.empty() ? bin + "\\mklaunchers.exe" : program;
    ProcessResult result = RunProcess("\"" + tool + "\" " + arguments);
    EXPECT_TRUE(result.started);
    result.out = UnixLineEnds(result.out);
    result.err = UnixLineEnds(result.err);
    return result;
  }

  std::string Refusals() const {
    const std::string context = texmf + "\\context\\";
    return "mklaunchers: passed over '" + context +
           "bad?x.pl': the name holds a character that file names cannot hold\n"
           "mklaunchers: passed over '" + context + "con.pl': the name is a device name\n"
           "mklaunchers: passed over '" + context + "dot..pl': the name ends in a dot or a blank\n"
           "mklaunchers: other.exe is not a launcher: left alone\n";
  }

  void ExpectLauncher(const std::string& name, const std::string& bytes, bool link) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileBytes(bin + "\\" + name), bytes);
    FileFacts facts = Facts(bin + "\\" + name);
    EXPECT_EQ(facts.index == Facts(bin + "\\tervan.exe").index, link);
  }

  TestFolder folder;
  std::string local, texmf, bin, tervan;
  ScopedRegistry registry;
  ScopedEnvironment noBin{"KORVID_BINDIR", nullptr};
  ScopedEnvironment noCwd{"KORVID_CWD", nullptr};
  ScopedEnvironment noTrace{"KORVID_TRACE", nullptr};
};

}  // namespace

TEST_F(Mklaunchers, MakesReplacesAndLeavesAlone) {
  ProcessResult first = Run("\"" + bin + "\"");
  EXPECT_EQ(first.exitCode, 1u);  // names passed over, other.exe left alone
  EXPECT_EQ(first.out,
            "made alpha.exe (hard link)\n"
            "replaced beta.exe (hard link)\n"
            "made zeta.exe (hard link)\n"
            "replaced old.exe (hard link)\n"
            "mklaunchers: 2 made, 2 replaced, 0 removed, 1 up to date, 4 passed over, 0 failed\n");
  EXPECT_EQ(first.err, Refusals());
  for (const char* name : {"alpha.exe", "beta.exe", "zeta.exe", "old.exe"}) {
    ExpectLauncher(name, tervan, true);
  }
  ExpectLauncher("gone.exe", tervan, false);  // a current copy stays as it is
  EXPECT_EQ(Facts(bin + "\\tervan.exe").links, 5u);
  EXPECT_EQ(ReadFileBytes(bin + "\\other.exe"), "not a program");
  EXPECT_EQ(ReadFileBytes(bin + "\\delta.exe"), ReadFileBytes(BuildDirectory() + "\\kwhere.exe"));
  // Nothing else: no launcher of a refused name or of a script outside the subtrees, no
  // temporary file.
  const std::vector<std::string> names = {"alpha.exe", "beta.exe", "delta.exe", "gone.exe",
                                          "mklaunchers.exe", "old.exe", "other.exe",
                                          "tervan.exe", "zeta.exe"};
  EXPECT_EQ(FolderNames(bin), names);

  ProcessResult again = Run("\"" + bin + "\\\\\"");  // a trailing separator changes nothing
  EXPECT_EQ(again.exitCode, 1u);
  EXPECT_EQ(again.out,
            "mklaunchers: 0 made, 0 replaced, 0 removed, 5 up to date, 4 passed over, 0 failed\n");
  EXPECT_EQ(again.err, Refusals());

  // An upgrade replaces tervan.exe by a new file: every launcher becomes a link to it again.
  const std::string upgraded = tervan + "upgraded";
  ASSERT_TRUE(DeleteFileA((bin + "\\tervan.exe").c_str()));
  WriteFileBytes(bin + "\\tervan.exe", upgraded);
  ProcessResult upgrade = Run("\"" + bin + "\"");
  EXPECT_EQ(upgrade.out,
            "replaced alpha.exe (hard link)\n"
            "replaced beta.exe (hard link)\n"
            "replaced zeta.exe (hard link)\n"
            "replaced gone.exe (hard link)\n"
            "replaced old.exe (hard link)\n"
            "mklaunchers: 0 made, 5 replaced, 0 removed, 0 up to date, 4 passed over, 0 failed\n");
  for (const char* name : {"alpha.exe", "beta.exe", "zeta.exe", "gone.exe", "old.exe"}) {
    ExpectLauncher(name, upgraded, true);
  }
}

TEST_F(Mklaunchers, DryRunChangesNothing) {
  ProcessResult result = Run("--dry-run --prune \"" + bin + "\"");
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.out,
            "would make alpha.exe\n"
            "would replace beta.exe\n"
            "would make zeta.exe\n"
            "would remove gone.exe\n"
            "would remove old.exe\n"
            "mklaunchers: 2 to make, 1 to replace, 2 to remove, 0 up to date, 4 passed over, "
            "0 failed (dry run: nothing changed)\n");
  EXPECT_EQ(result.err, Refusals());
  EXPECT_FALSE(Exists(bin + "\\alpha.exe"));
  EXPECT_EQ(ReadFileBytes(bin + "\\beta.exe"), tervan + "older");
  EXPECT_TRUE(Exists(bin + "\\gone.exe"));
  EXPECT_EQ(Facts(bin + "\\tervan.exe").links, 1u);
}

TEST_F(Mklaunchers, CopiesWhenAsked) {
  ProcessResult result = Run("-c \"" + bin + "\"");
  EXPECT_EQ(result.out,
            "made alpha.exe (copy)\n"
            "replaced beta.exe (copy)\n"
            "made zeta.exe (copy)\n"
            "replaced old.exe (copy)\n"
            "mklaunchers: 2 made, 2 replaced, 0 removed, 1 up to date, 4 passed over, 0 failed\n");
  for (const char* name : {"alpha.exe", "beta.exe", "zeta.exe", "old.exe"}) {
    ExpectLauncher(name, tervan, false);
    EXPECT_EQ(Facts(bin + "\\" + name).links, 1u);
  }
}

TEST_F(Mklaunchers, PruneRemovesOnlyLaunchersWhoseScriptIsGone) {
  ProcessResult first = Run("--prune \"" + bin + "\"");
  EXPECT_EQ(first.out,
            "made alpha.exe (hard link)\n"
            "replaced beta.exe (hard link)\n"
            "made zeta.exe (hard link)\n"
            "removed gone.exe\n"
            "removed old.exe\n"
            "mklaunchers: 2 made, 1 replaced, 2 removed, 0 up to date, 4 passed over, 0 failed\n");
  EXPECT_FALSE(Exists(bin + "\\gone.exe"));
  EXPECT_FALSE(Exists(bin + "\\old.exe"));
  for (const char* kept : {"delta.exe", "other.exe", "mklaunchers.exe", "tervan.exe"}) {
    EXPECT_TRUE(Exists(bin + "\\" + kept)) << kept;
  }

  // The fndb still lists alpha.pl, but the launcher's search no longer finds it.
  ASSERT_TRUE(DeleteFileA((texmf + "\\korvid\\scripts\\alpha\\alpha.pl").c_str()));
  ProcessResult gone = Run("-p \"" + bin + "\"");
  EXPECT_EQ(gone.out,
            "removed alpha.exe\n"
            "mklaunchers: 0 made, 0 replaced, 1 removed, 2 up to date, 4 passed over, 0 failed\n");

  // While a root is missing, its scripts seem gone: nothing is pruned.
  RemoveTree(local);
  ProcessResult missing = Run("--prune \"" + bin + "\"");
  EXPECT_EQ(missing.exitCode, 1u);
  EXPECT_EQ(missing.out,
            "mklaunchers: 0 made, 0 replaced, 0 removed, 2 up to date, 5 passed over, 0 failed\n");
  EXPECT_EQ(missing.err, "mklaunchers: the root directory '" + local +
                             "' does not exist: nothing is pruned\n" + Refusals());
  EXPECT_TRUE(Exists(bin + "\\zeta.exe"));
}

TEST_F(Mklaunchers, UsageAndWhatItNeeds) {
  folder.MakeDirectory("empty");
  CopyProgram("kwhere.exe", folder.Join("impostor\\tervan.exe"));
  struct Row {
    std::string arguments;
    std::uint32_t exitCode;
    std::string out;  // how it begins
    std::string err;  // how it begins
  };
  const Row rows[] = {
      {"", 2, "", "mklaunchers: no BINDIR given\n\nusage: mklaunchers [options] BINDIR\n"},
      {"a b", 2, "", "mklaunchers: one BINDIR only\n\nusage: mklaunchers"},
      {"--bogus x", 2, "", "mklaunchers: unknown option --bogus\n\nusage: mklaunchers"},
      {"--help", 0, "usage: mklaunchers [options] BINDIR\n", ""},
      {"--version", 0, "mklaunchers (tervan) " KORVID_VERSION "\n" KORVID_COPYRIGHT "\n", ""},
      {"\"" + folder.Join("none") + "\"", 1, "",
       "mklaunchers: '" + folder.Join("none") + "' is not a folder\n"},
      {"\"" + folder.Join("empty") + "\"", 1, "",
       "mklaunchers: cannot read '" + folder.Join("empty\\tervan.exe") + "': "},
      {"\"" + folder.Join("impostor") + "\"", 1, "",
       "mklaunchers: '" + folder.Join("impostor\\tervan.exe") +
           "' is not tervan.exe: its version resource does not say tervan\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    ProcessResult result = Run(row.arguments);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out.rfind(row.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
  }
  // Another folder's mklaunchers finds the roots a launcher in BINDIR finds: from the paths.ini
  // beside it (zeta.pl lies in the local root it names), else two levels above it.
  const std::string elsewhere = BuildDirectory() + "\\mklaunchers.exe";
  ProcessResult beside = Run("-n \"" + bin + "\"");
  ProcessResult other = Run("-n \"" + bin + "\"", elsewhere);
  EXPECT_NE(other.out.find("would make zeta.exe\n"), std::string::npos) << other.out;
  EXPECT_EQ(other.out, beside.out);
  EXPECT_EQ(other.err, beside.err);
  ASSERT_TRUE(DeleteFileA(folder.Join("texmf\\korvid\\config\\paths.ini").c_str()));
  ProcessResult defaults = Run("-n \"" + bin + "\"", elsewhere);
  EXPECT_EQ(defaults.out.rfind("would make alpha.exe\nwould replace beta.exe\nwould replace "
                               "old.exe\n", 0),
            0u)
      << defaults.out;
}

// An upgrade while a launcher runs: the running launcher's file (every launcher's and the old
// tervan.exe's, as they are links of one file) can only be renamed. Each launcher is moved aside
// and replaced; the running one and its Perl go on; the old file goes once nothing runs it.
TEST_F(Mklaunchers, AnUpgradeWhileALauncherRunsReplacesEveryLauncher) {
  CopyProgram("fakeperl.exe", bin + "\\perl.exe");
  ASSERT_EQ(Run("\"" + bin + "\"").out.rfind("made alpha.exe (hard link)\n", 0), 0u);
  const std::string hold = "mklaunchers-test-" + std::to_string(GetCurrentProcessId());
  KernelHandle running(CreateEventA(nullptr, TRUE, FALSE, (hold + "-running").c_str()));
  KernelHandle go(CreateEventA(nullptr, TRUE, FALSE, (hold + "-go").c_str()));
  ProcessResult launcher;
  std::atomic<bool> finished{false};
  std::thread thread;
  {
    ScopedEnvironment holdPerl(kFakePerlHold, hold.c_str());
    thread = std::thread([&] {
      launcher = RunProcess("\"" + bin + "\\alpha.exe\" x");
      finished = true;
    });
    bool started = WaitForSingleObject(running.get(), 60000) == WAIT_OBJECT_0;
    if (!started) {
      SetEvent(go.get());
      thread.join();
      FAIL() << "alpha.exe did not start its Perl: " << launcher.err;
    }
  }
  // Windows refuses to write over tervan.exe while it runs: the new build takes its name once the
  // old file is moved aside (as the README tells).
  ASSERT_TRUE(MoveFileExA((bin + "\\tervan.exe").c_str(), (bin + "\\tervan.exe.old-1").c_str(), 0));
  const std::string upgraded = tervan + "upgraded";
  WriteFileBytes(bin + "\\tervan.exe", upgraded);

  ProcessResult upgrade = Run("\"" + bin + "\"");
  EXPECT_EQ(upgrade.out,
            "replaced alpha.exe (hard link)\n"
            "replaced beta.exe (hard link)\n"
            "replaced zeta.exe (hard link)\n"
            "replaced gone.exe (hard link)\n"
            "replaced old.exe (hard link)\n"
            "mklaunchers: 0 made, 5 replaced, 0 removed, 0 up to date, 4 passed over, 0 failed\n");
  EXPECT_EQ(upgrade.err.rfind("mklaunchers: tervan.exe.old-1 is still in use: the next run of "
                              "mklaunchers removes it\n", 0),
            0u)
      << upgrade.err;
  for (const char* name : {"alpha", "beta", "zeta", "old"}) {
    EXPECT_NE(upgrade.err.find(std::string("mklaunchers: ") + name + ".exe is in use: its old file "
                               "stays as " + name + ".exe.old-1 until the next run of "
                               "mklaunchers removes it\n"),
              std::string::npos)
        << name;
  }
  for (const char* name : {"alpha.exe", "beta.exe", "zeta.exe", "gone.exe", "old.exe"}) {
    ExpectLauncher(name, upgraded, true);
  }
  EXPECT_FALSE(Exists(bin + "\\gone.exe.old-1"));  // a copy nothing ran: deleted at once
  EXPECT_FALSE(finished);  // alpha.exe and its Perl still run

  SetEvent(go.get());
  thread.join();
  EXPECT_TRUE(launcher.started);
  EXPECT_EQ(launcher.exitCode, 0u) << launcher.err;

  ProcessResult after = Run("\"" + bin + "\"");
  EXPECT_EQ(after.out,
            "removed alpha.exe.old-1 (a launcher moved aside while in use)\n"
            "removed beta.exe.old-1 (a launcher moved aside while in use)\n"
            "removed old.exe.old-1 (a launcher moved aside while in use)\n"
            "removed tervan.exe.old-1 (a launcher moved aside while in use)\n"
            "removed zeta.exe.old-1 (a launcher moved aside while in use)\n"
            "mklaunchers: 0 made, 0 replaced, 0 removed, 5 up to date, 4 passed over, 0 failed\n");
  for (const std::string& name : FolderNames(bin)) {
    EXPECT_EQ(name.find(".old-"), std::string::npos) << name;
  }
}

// A launcher that cannot be replaced even by moving it aside is named with the reason and what to
// do; the others are replaced all the same.
TEST_F(Mklaunchers, ALauncherThatCannotBeReplacedIsNamedWithWhatToDo) {
  SetReadOnly(bin + "\\beta.exe", true);
  // A program that has old.exe open without sharing its deletion keeps it from being renamed.
  FileHandle open(CreateFileA((bin + "\\old.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(open);
  ProcessResult result = Run("\"" + bin + "\"");
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.out,
            "made alpha.exe (hard link)\n"
            "made zeta.exe (hard link)\n"
            "mklaunchers: 2 made, 0 replaced, 0 removed, 1 up to date, 4 passed over, 2 failed\n");
  const std::string readOnly = "mklaunchers: cannot replace '" + bin + "\\beta.exe': " +
                               SystemErrorText(ERROR_ACCESS_DENIED) +
                               " It is read-only: clear its read-only attribute (attrib -r) and "
                               "run mklaunchers again.\n";
  const std::string inUse = "mklaunchers: cannot replace '" + bin + "\\old.exe': " +
                            SystemErrorText(ERROR_SHARING_VIOLATION) +
                            " A program keeps it open, or you may not change the folder '" + bin +
                            "': end that program, or run mklaunchers as a user who may change "
                            "the folder, and run it again.\n";
  EXPECT_NE(result.err.find(readOnly), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(inUse), std::string::npos) << result.err;
  EXPECT_EQ(ReadFileBytes(bin + "\\beta.exe"), tervan + "older");
  open.reset();
  SetReadOnly(bin + "\\beta.exe", false);
  for (const std::string& name : FolderNames(bin)) {
    EXPECT_EQ(name.find(".old-"), std::string::npos) << name;
  }
}
