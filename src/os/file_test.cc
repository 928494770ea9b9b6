// The file layer (file.h) on this system: a target holds what it held before
// or the whole new file, never a part; the temporary file is the writer's own;
// and which names lead to one file.
#include "os/file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "support/slurp.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// How a writer ends, and what the target then holds.
TEST(FileOut, TheTargetHoldsTheOldFileOrTheWholeNewOne) {
  enum class End { kCommit, kAbandon, kFailedWrite };
  struct Row {
    const char* name;
    bool existed;
    End end;
  };
  const Row rows[] = {
      {"committed over a file", true, End::kCommit},
      {"committed, new", false, End::kCommit},
      {"abandoned over a file", true, End::kAbandon},
      {"abandoned, new", false, End::kAbandon},
      {"a write that failed (past the size limit)", true, End::kFailedWrite},
  };
  const std::string text(100000, 'n');  // more than a stdio buffer: part of it reaches the disk early
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string target = dir / "t.csv", temp = target + FILE_TEMP_SUFFIX;
    if (row.existed) {
      ASSERT_TRUE(spill_path(target, "old\n"));
    }
    FileOut f{target.c_str()};
    ASSERT_TRUE(file_out_open(&f, false)) << std::strerror(f.error);
    EXPECT_TRUE(exists(temp)) << "written under its temporary name";
    {
      std::optional<Unwritable> limit;
      if (row.end == End::kFailedWrite) limit.emplace(Refusal::kSizeLimit, 1000);
      // As a writer does: the first failure's errno is the file's.
      if (std::fwrite(text.data(), 1, text.size(), f.stream) != text.size() || std::fflush(f.stream) != 0)
        f.error = errno;
      EXPECT_EQ(slurp_path(target), row.existed ? "old\n" : "") << "the target is untouched while writing";
      if (row.end != End::kAbandon) {
        const bool committed = file_out_commit(&f);
        EXPECT_EQ(committed, row.end == End::kCommit);
        EXPECT_EQ(f.error, row.end == End::kCommit ? 0 : EFBIG);
      } else {
        file_out_abandon(&f);
      }
    }
    EXPECT_EQ(f.stream, nullptr);
    EXPECT_FALSE(exists(temp)) << "the temporary file is gone";
    const std::string want = row.end == End::kCommit ? text : row.existed ? "old\n" : "";
    EXPECT_TRUE(slurp_path(target) == want);
    EXPECT_EQ(exists(target), row.existed || row.end == End::kCommit);
  }
}

// Names that cannot be opened for writing, each with its reason; nothing is
// made and an existing file is not touched.
TEST(FileOut, AFileThatCannotBeOpenedIsLeftAsItWas) {
  TestDir dir;
  ASSERT_TRUE(spill_path(dir / "busy", ""));
  FileOut holder{nullptr};
  const std::string busy = dir / "busy";
  holder.path = busy.c_str();
  ASSERT_TRUE(file_out_open(&holder, false));
  struct Row {
    const char* name;
    std::string path;
    int error;  // 0: EACCES or EROFS, as the system's policy has it
  };
  const Row rows[] = {
      {"missing directory", dir / "no-such-dir/x.json", ENOENT},
      {"a directory", dir.path(), EISDIR},
      {"a directory the system lets no one write", "/sys/orvane-test.json", 0},
      {"written by another live writer", busy, EBUSY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileOut f{row.path.c_str()};
    EXPECT_FALSE(file_out_open(&f, false));
    if (row.error != 0) {
      EXPECT_EQ(f.error, row.error) << std::strerror(f.error);
    } else {
      EXPECT_TRUE(f.error == EACCES || f.error == EROFS) << std::strerror(f.error);
    }
    EXPECT_EQ(f.stream, nullptr);
    EXPECT_EQ(f.temp, nullptr);
  }
  EXPECT_FALSE(exists(dir / "no-such-dir"));
  EXPECT_TRUE(file_out_commit(&holder)) << "the live writer is not disturbed";
}

// A temporary name taken by something this writer did not make is left as
// it is, and the next free name is used; a name too long for its suffix gets
// a shortened temporary name. Either way the target ends whole.
TEST(FileOut, TakenOrTooLongTemporaryNamesAreLeftAlone) {
  TestDir dir;
  const std::string long_name(251, 'n');
  struct Row {
    const char* name;
    std::string target;
    const char* taken;  // what stands at target.part beforehand
  };
  const Row rows[] = {
      {"a leftover file", dir / "left.csv", "file"},
      {"a link to another file", dir / "link.csv", "link"},
      {"a dangling link", dir / "dangling.csv", "dangling"},
      {"a directory", dir / "sub.csv", "dir"},
      {"a pipe", dir / "pipe.csv", "fifo"},
      {"nothing, but the name with its suffix is too long", dir / (long_name + ".csv"), nullptr},
  };
  ASSERT_TRUE(spill_path(dir / "victim", "victim\n"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string part = row.target + FILE_TEMP_SUFFIX;
    if (row.taken) {
      const std::string what = row.taken;
      if (what == "file") {
        ASSERT_TRUE(spill_path(part, "left behind\n"));
      }
      if (what == "link") {
        ASSERT_EQ(::symlink((dir / "victim").c_str(), part.c_str()), 0);
      }
      if (what == "dangling") {
        ASSERT_EQ(::symlink((dir / "nowhere").c_str(), part.c_str()), 0);
      }
      if (what == "dir") {
        ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
      }
      if (what == "fifo") {
        ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0);
      }
    }
    struct stat before{};
    const bool had = ::lstat(part.c_str(), &before) == 0;
    FileOut f{row.target.c_str()};
    ASSERT_TRUE(file_out_open(&f, false)) << std::strerror(f.error);
    ASSERT_NE(f.temp_name, nullptr);
    const std::string temp = f.temp_name;
    EXPECT_NE(temp, part);
    EXPECT_LE(temp.size() - temp.rfind('/') - 1, 255u) << "fits the file system's limit";
    std::fputs("new\n", f.stream);
    EXPECT_TRUE(file_out_commit(&f)) << std::strerror(f.error);
    EXPECT_EQ(slurp_path(row.target), "new\n");
    EXPECT_FALSE(exists(temp));
    struct stat after{};
    EXPECT_EQ(::lstat(part.c_str(), &after) == 0, had);
    if (had) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
  EXPECT_EQ(slurp_path(dir / "left.csv.part"), "left behind\n");
  EXPECT_EQ(slurp_path(dir / "victim"), "victim\n");
}

// A piece of output cut short is taken back whole: after a rewind to a mark
// the file goes on from there, as if the piece had never been written (past
// the stdio buffer too). A stream written in place cannot take back what
// reached it.
TEST(FileOut, ARewindTakesBackWhatFollowedTheMark) {
  TestDir dir;
  const std::string target = dir / "p.csv";
  FileOut f{target.c_str()};
  ASSERT_TRUE(file_out_open(&f, false));
  std::fputs("header\n", f.stream);
  const int64_t mark = file_out_mark(&f);
  EXPECT_EQ(mark, 7);
  const std::string piece(100000, 'x');
  std::fputs(piece.c_str(), f.stream);
  EXPECT_TRUE(file_out_rewind(&f, mark));
  std::fputs("row\n", f.stream);
  EXPECT_TRUE(file_out_commit(&f)) << std::strerror(f.error);
  EXPECT_EQ(slurp_path(target), "header\nrow\n");
  FileOut null{"/dev/null"};
  ASSERT_TRUE(file_out_open(&null, false));
  EXPECT_FALSE(file_out_rewind(&null, file_out_mark(&null)));
  EXPECT_TRUE(file_out_commit(&null));
}

// The temporary component's form: the suffix, the candidates' numbers, and a
// name too long kept to the limit, cut at a character's start, with a hash
// that tells two long names with one head apart.
TEST(FileTempComponent, Forms) {
  char out[256];
  ASSERT_TRUE(file_temp_component("t.csv", 5, 0, 255, out));
  EXPECT_STREQ(out, "t.csv.part");
  ASSERT_TRUE(file_temp_component("t.csv", 5, 12, 255, out));
  EXPECT_STREQ(out, "t.csv.12.part");
  const std::string a = std::string(240, 'x') + "\xC3\xA9" + std::string(20, 'a');
  const std::string b = std::string(240, 'x') + "\xC3\xA9" + std::string(20, 'b');
  char other[256];
  ASSERT_TRUE(file_temp_component(a.c_str(), a.size(), 0, 255, out));
  ASSERT_TRUE(file_temp_component(b.c_str(), b.size(), 0, 255, other));
  EXPECT_LE(std::strlen(out), 255u);
  EXPECT_STRNE(out, other);
  EXPECT_EQ(std::string(out).substr(std::strlen(out) - 5), ".part");
  for (size_t cut = 0; out[cut]; ++cut)  // no stray continuation byte after an ASCII one
    if ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      ASSERT_GT(cut, 0u);
      EXPECT_NE(static_cast<unsigned char>(out[cut - 1]) & 0x80, 0);
    }
  const std::string e = std::string(249, 'x') + "\xC3\xA9";  // the cut falls inside the two bytes
  ASSERT_TRUE(file_temp_component(e.c_str(), e.size(), 0, 255, out));
  EXPECT_EQ(std::string(out).find("\xC3~"), std::string::npos);
  const std::string thirty(30, 't');
  EXPECT_FALSE(file_temp_component(thirty.c_str(), thirty.size(), 0, 20, out)) << "no room for any such name";
}

// What a file of this layer is written over: a leftover temporary file of a
// writer that was killed is left alone (another name is used); a symbolic
// link is followed (the file it leads to is replaced, the link stays); the
// new file keeps the old one's permission bits; a device is written in place.
TEST(FileOut, LeftoversLinksModesAndDevices) {
  TestDir dir;
  ASSERT_TRUE(spill_path(dir / "stale.json.part", "a leftover, longer than the new file\n"));
  ASSERT_TRUE(spill_path(dir / "real.csv", "old\n"));
  ASSERT_EQ(::symlink("real.csv", (dir / "link.csv").c_str()), 0);
  ASSERT_TRUE(spill_path(dir / "private.csv", "old\n"));
  ASSERT_EQ(::chmod((dir / "private.csv").c_str(), 0640), 0);
  struct Row {
    const char* name;
    std::string path, holds;  // holds: the file that gets the bytes
  };
  const Row rows[] = {
      {"leftover", dir / "stale.json", dir / "stale.json"},
      {"link", dir / "link.csv", dir / "real.csv"},
      {"mode", dir / "private.csv", dir / "private.csv"},
      {"device", "/dev/null", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileOut f{row.path.c_str()};
    ASSERT_TRUE(file_out_open(&f, true)) << std::strerror(f.error);
    EXPECT_EQ(f.temp == nullptr, row.holds.empty()) << "a device has no temporary file";
    std::fputs("new\n", f.stream);
    EXPECT_TRUE(file_out_commit(&f)) << std::strerror(f.error);
    if (!row.holds.empty()) {
      EXPECT_EQ(slurp_path(row.holds), "new\n");
    }
  }
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "link.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((dir / "private.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(slurp_path(dir / "stale.json.part"), "a leftover, longer than the new file\n");
}

// Another user's file in a folder with the sticky bit (as /tmp) cannot be
// replaced by a rename: it is refused at the open (EPERM), before anything
// is written, and left as it was. Needs root, to own the file as another
// user and to become one: a child process drops to nobody.
TEST(FileOut, AnotherUsersFileInAStickyFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  TestDir dir;
  const std::string sticky = dir / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = sticky + "/theirs.csv", mine = sticky + "/mine.csv";
  ASSERT_TRUE(spill_path(theirs, "theirs\n"));
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);  // writable, yet not replaceable
  const uid_t nobody = 65534;
  ASSERT_TRUE(spill_path(mine, "mine\n"));
  ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    FileOut f{theirs.c_str()};
    if (file_out_open(&f, false) || f.error != EPERM) ::_exit(1);
    FileOut g{mine.c_str()};  // the user's own file there is replaced as ever
    if (!file_out_open(&g, false)) ::_exit(2);
    std::fputs("new\n", g.stream);
    ::_exit(file_out_commit(&g) ? 0 : 4);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "1: not refused with EPERM; 2, 4: own file not replaced; 3: no nobody";
  EXPECT_EQ(slurp_path(theirs), "theirs\n");
  EXPECT_EQ(slurp_path(mine), "new\n");
}

// Which names are one file: by identity where the file exists, by directory
// and name where it does not yet.
TEST(FileSame, NamesThatLeadToOneFile) {
  TestDir dir;
  ASSERT_TRUE(spill_path(dir / "a", ""));
  ASSERT_TRUE(spill_path(dir / "b", ""));
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "soft").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  struct Row {
    std::string a, b;
    bool same;
  };
  const Row rows[] = {
      {dir / "a", dir / "a", true},
      {dir / "a", dir / "hard", true},
      {dir / "a", dir / "soft", true},
      {dir / "a", dir / "sub/../a", true},
      {dir / "a", dir / "b", false},
      {dir / "new", dir / "new", true},
      {dir / "new", dir / "sub/../new", true},
      {dir / "new", dir / "sub/new", false},
      {dir / "new", dir / "a", false},
      {"/dev/null", "/dev/null", false},
      {dir / "missing/x", dir / "missing/x", false},  // cannot be made anyway
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " and " + row.b);
    EXPECT_EQ(file_same(row.a.c_str(), row.b.c_str()), row.same);
    EXPECT_EQ(file_same(row.b.c_str(), row.a.c_str()), row.same);
  }
  FILE* s = std::fopen((dir / "a").c_str(), "ab");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(file_is_stream((dir / "hard").c_str(), s));
  EXPECT_FALSE(file_is_stream((dir / "b").c_str(), s));
  EXPECT_FALSE(file_is_stream((dir / "new").c_str(), s));
  std::fclose(s);
  FILE* null = std::fopen("/dev/null", "wb");
  EXPECT_FALSE(file_is_stream("/dev/null", null)) << "a device is no file to spoil";
  std::fclose(null);
}

// An error line's reason: the system's text for an errno value, the layer's
// own for a name Windows takes for a device, the device named as Windows
// spells it and in the form that does mean it.
TEST(FileErrorText, ErrnoValuesAndDeviceNames) {
  struct Row {
    int error;
    std::string text;
  };
  const Row rows[] = {
      {EACCES, std::strerror(EACCES)},
      {ENOENT, std::strerror(ENOENT)},
      {FILE_ERROR_DEVICE + 0, "names the Windows device CON (write '\\\\.\\CON' to mean the device)"},
      {FILE_ERROR_DEVICE + 2, "names the Windows device AUX (write '\\\\.\\AUX' to mean the device)"},
      {FILE_ERROR_DEVICE + 21, "names the Windows device LPT9 (write '\\\\.\\LPT9' to mean the device)"},
      {FILE_ERROR_DEVICE + 22, "names the Windows device COM\u00B9 (write '\\\\.\\COM\u00B9' to mean the device)"},
      {FILE_ERROR_DEVICE + FILE_DEVICE_COUNT - 1,
       "names the Windows device LPT\u00B3 (write '\\\\.\\LPT\u00B3' to mean the device)"},
      {FILE_ERROR_DEVICE + FILE_DEVICE_COUNT, std::strerror(FILE_ERROR_DEVICE + FILE_DEVICE_COUNT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    char text[FILE_ERROR_TEXT_BYTES];
    EXPECT_EQ(file_error_text(row.error, text), row.text);
  }
}

}  // namespace
