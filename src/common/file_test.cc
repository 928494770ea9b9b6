// The file layer (file.h) on this system: a target holds what it held before
// or the whole new file, never a part; the temporary file is the writer's own;
// and which names lead to one file.
#include "common/file.h"

#include <sys/stat.h>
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
  ASSERT_TRUE(spill_path(dir / "link.part-victim", "victim\n"));
  ASSERT_EQ(::symlink((dir / "link.part-victim").c_str(), (dir / "link.part").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub.part").c_str(), 0755), 0);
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
      {"its temporary name is a link to another file", dir / "link", EEXIST},
      {"its temporary name is a directory", dir / "sub", EISDIR},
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
  EXPECT_EQ(slurp_path(dir / "link.part-victim"), "victim\n");
  EXPECT_TRUE(exists(dir / "link.part"));
  EXPECT_TRUE(file_out_commit(&holder)) << "the live writer is not disturbed";
}

// What a file of this layer is written over: a leftover temporary file of a
// writer that was killed is taken over; a symbolic link is followed (the file
// it leads to is replaced, the link stays); the new file keeps the old one's
// permission bits; a device is written in place.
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
  EXPECT_FALSE(exists(dir / "stale.json.part"));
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
