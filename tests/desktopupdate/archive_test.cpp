/*
 * Builds tar archives from entry lists or raw blocks, runs Extract on them, and checks both the
 * outcome text and what ended up on disk. The ExtractTest fixture gives each test a scratch
 * directory: a test writes archive_, calls extract, then reads the tree back through snapshot and
 * looks for strays through outside. Where one test extracts several times, dest_ is removed before
 * a run that must start clean, because a file left there earlier can make the next run fail. The
 * last test checks cleanPath on strings alone and touches no disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "desktopupdate/archive.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/tarball.h"
#include "support/scratch_dir.h"

namespace vesk::desktopupdate {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::rawDir;
using testing::rawEnd;
using testing::rawSparseFile;
using testing::TarEntry;
using testing::TarFormat;
using testing::writeRawGz;
using testing::writeTarGz;

// What a directory tree holds: relative path -> kind, mode and content or target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map instead of an exception from the iterator below.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The iterator does not follow links to directories by default, so a link is listed once, as a
  // link, and its target's content is not repeated under the link's name.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // Four octal digits and the terminator take 5 bytes. The mask below also keeps the setuid,
    // setgid and sticky bits, so a setuid file would show as 4755 rather than 0755.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    // This branch depends on lstat above: stat would describe the target, and a link would be
    // recorded as a file or directory.
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), {});
      out[rel] = std::string("file ") + mode + " " + data;
    }
  }
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  // Must stay the first member: archive_ and dest_ are built from it, and members are initialised
  // in order of declaration.
  vesk::testing::ScratchDir tmp_{vesk::testing::kMemoryScratch};
  std::string archive_ = tmp_ / "release.tar.gz";
  std::string dest_ = tmp_ / "job/extracted";

  // Only the parent is made here; dest_ itself is left for Extract to create.
  void SetUp() override { fs::create_directories(tmp_ / "job"); }

  // Flattens the result to one string, "ok" or kind and message such as "Refused: unsafe archive
  // path", so that one comparison checks both parts of an error.
  std::string extract(const std::string& platform = "macos") { return outcome(Extract(archive_, dest_, platform)); }
  // Everything in the test directory other than the archive and the destination.
  std::vector<std::string> outside() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string p = it->path().string();
      // The slash after dest_ matters: without it a stray sibling such as "job/extracted2" would
      // pass as part of the destination.
      if (p == archive_ || p == tmp_ / "job" || p == dest_ || p.starts_with(dest_ + "/")) continue;
      out.push_back(p);
    }
    return out;
  }
};

TEST_F(ExtractTest, GoodBundleExtractsExactly) {
  std::string longName = "VESK.app/Contents/Resources";
  // Six components of 50 letters with a slash each add 306 bytes to the 27 of the prefix, 333 in
  // all.
  for (char c = 'a'; c < 'g'; ++c) longName += "/" + std::string(50, c);
  // Contents, MacOS and several other parents have no entry of their own, so the extractor has to
  // create them. The modes 0700 and 0600 are there to be normalised.
  const std::vector<TarEntry> bundle = {
      TarEntry::dir("VESK.app/"),
      TarEntry::file("VESK.app/Contents/Info.plist", "<plist/>"),
      TarEntry::file("VESK.app/Contents/MacOS/VESK", "#!bin", 0755),
      TarEntry::file("VESK.app/Contents/MacOS/helper", "x", 0700),
      TarEntry::file("VESK.app/Contents/Resources/readme", "text", 0600),
      TarEntry::dir("VESK.app/Contents/Frameworks/A.framework/Versions/A/Resources/"),
      TarEntry::file("VESK.app/Contents/Frameworks/A.framework/Versions/A/A", "lib", 0755),
      TarEntry::symlink("VESK.app/Contents/Frameworks/A.framework/Versions/Current", "A"),
      TarEntry::symlink("VESK.app/Contents/Frameworks/A.framework/A", "Versions/Current/A"),
      TarEntry::symlink("VESK.app/Contents/Frameworks/A.framework/Resources", "Versions/Current/Resources"),
      TarEntry::symlink("VESK.app/Contents/Frameworks/Shared", "../Resources"),
      TarEntry::dir("VESK.app/Contents/Empty"),
  };
  // Modes come out as 0755 or 0644 whatever finer bits the archive had: helper goes from 0700 to
  // 0755, readme from 0600 to 0644. Implied parents get 0755 as well, and link targets are kept
  // word for word.
  const std::map<std::string, std::string> want = {
      {"VESK.app", "dir 0755"},
      {"VESK.app/Contents", "dir 0755"},
      {"VESK.app/Contents/Info.plist", "file 0644 <plist/>"},
      {"VESK.app/Contents/MacOS", "dir 0755"},
      {"VESK.app/Contents/MacOS/VESK", "file 0755 #!bin"},
      {"VESK.app/Contents/MacOS/helper", "file 0755 x"},
      {"VESK.app/Contents/Resources", "dir 0755"},
      {"VESK.app/Contents/Resources/readme", "file 0644 text"},
      {"VESK.app/Contents/Frameworks", "dir 0755"},
      {"VESK.app/Contents/Frameworks/A.framework", "dir 0755"},
      {"VESK.app/Contents/Frameworks/A.framework/Versions", "dir 0755"},
      {"VESK.app/Contents/Frameworks/A.framework/Versions/A", "dir 0755"},
      {"VESK.app/Contents/Frameworks/A.framework/Versions/A/Resources", "dir 0755"},
      {"VESK.app/Contents/Frameworks/A.framework/Versions/A/A", "file 0755 lib"},
      {"VESK.app/Contents/Frameworks/A.framework/Versions/Current", "link A"},
      {"VESK.app/Contents/Frameworks/A.framework/A", "link Versions/Current/A"},
      {"VESK.app/Contents/Frameworks/A.framework/Resources", "link Versions/Current/Resources"},
      {"VESK.app/Contents/Frameworks/Shared", "link ../Resources"},
      {"VESK.app/Contents/Empty", "dir 0755"},
  };
  for (auto format : {TarFormat::Pax, TarFormat::Gnu, TarFormat::Ustar}) {
    SCOPED_TRACE(static_cast<int>(format));
    fs::remove_all(dest_);
    auto entries = bundle;
    auto expect = want;
    if (format != TarFormat::Ustar) {
      // Longer than ustar's 255 bytes: needs a PAX or GNU long-name header.
      entries.push_back(TarEntry::file(longName, "long"));
      expect[longName] = "file 0644 long";
      // Adds the parents of the long file, cutting 51 bytes each time: 282, 231, 180, 129 and 78.
      // It stops at 27, the length of "VESK.app/Contents/Resources", which the table already
      // holds.
      for (auto d = longName.substr(0, longName.rfind('/')); d.size() > 27; d = d.substr(0, d.rfind('/'))) {
        expect[d] = "dir 0755";
      }
    }
    // A umask must not leak into the bundle's modes.
    mode_t old = ::umask(077);
    writeTarGz(archive_, entries, format);
    std::string got = extract();
    ::umask(old);
    // Asserted only after the umask is back: a failing ASSERT returns from the test at once and
    // would leave 077 in force for the tests that follow in this process.
    ASSERT_EQ(got, "ok");
    EXPECT_EQ(snapshot(dest_), expect);
    EXPECT_TRUE(outside().empty());
  }
  // The framework links resolve inside the bundle.
  std::ifstream lib(dest_ + "/VESK.app/Contents/Frameworks/A.framework/A");
  // The open goes through two links: A leads to Versions/Current/A and Current leads to A, so the
  // bytes come from Versions/A/A.
  std::string content((std::istreambuf_iterator<char>(lib)), {});
  EXPECT_EQ(content, "lib");
}

// One refused archive and the exact outcome expected for it. The last two fields have defaults, so
// a row names them only when it differs; a Windows row has to spell out the format too, because
// platform comes after it.
struct HostileCase {
  std::string name;
  std::vector<TarEntry> entries;
  std::string want;
  TarFormat format = TarFormat::Pax;
  std::string platform = "macos";
};

TEST_F(ExtractTest, HostileArchivesAreRefused) {
  std::string climb;
  // Forty steps make 120 bytes, and with "etc/passwd" 130, more than the 100 bytes a tar header
  // has for a link target. The target therefore travels in a long-name record, which must be
  // checked like a short one.
  for (int i = 0; i < 40; ++i) climb += "../";
  // The long names are 9 + 592 = 601 bytes, the first length over the limit. In the climb through
  // "s", the text alone reduces to VESK.app/x. On disk "s" leads to VESK.app/t, and four steps up
  // from there pass VESK.app, the destination and job, ending in the scratch directory.
  const std::vector<HostileCase> cases = {
      {"parent element",
       {TarEntry::dir("VESK.app/"), TarEntry::file("VESK.app/../x", "p")},
       "Refused: unsafe archive path"},
      {"dot prefix", {TarEntry::file("./VESK.app/x", "p")}, "Refused: unsafe archive path"},
      {"double slash",
       {TarEntry::dir("VESK.app/"), TarEntry::file("VESK.app//x", "p")},
       "Refused: unsafe archive path"},
      {"dot element",
       {TarEntry::dir("VESK.app/"), TarEntry::file("VESK.app/./x", "p")},
       "Refused: unsafe archive path"},
      {"dotdot alone", {TarEntry::dir("..")}, "Refused: unsafe archive path"},
      {"dot alone", {TarEntry::dir("./")}, "Refused: unsafe archive path"},
      {"another root", {TarEntry::file("Other.app/x", "p")}, "Refused: unsafe archive path"},
      {"root lookalike", {TarEntry::file("VESK.application/x", "p")}, "Refused: unsafe archive path"},
      {"absolute", {TarEntry::file("/VESK.app/x", "p")}, "Refused: unsafe archive path"},
      {"absolute system path", {TarEntry::file("/tmp/vesk-du-owned", "p")}, "Refused: unsafe archive path"},
      {"backslash", {TarEntry::file("VESK.app/a\\..\\..\\x", "p")}, "Refused: unsafe archive path"},
      {"colon", {TarEntry::file("VESK.app/a:b", "p")}, "Refused: unsafe archive path"},
      {"trailing dot", {TarEntry::dir("VESK.app/x/.")}, "Refused: unsafe archive path"},
      {"PAX name over 600 bytes",
       {TarEntry::file("VESK.app/" + std::string(592, 'n'), "p")},
       "Refused: unsafe archive path"},
      {"GNU name over 600 bytes",
       {TarEntry::file("VESK.app/" + std::string(592, 'n'), "p")},
       "Refused: unsafe archive path",
       TarFormat::Gnu},
      {"absolute link", {TarEntry::dir("VESK.app/"), TarEntry::symlink("VESK.app/l", "/etc")}, "Refused: unsafe link"},
      {"backslash link", {TarEntry::symlink("VESK.app/l", "..\\..\\x")}, "Refused: unsafe link"},
      {"colon link", {TarEntry::symlink("VESK.app/l", "a:b")}, "Refused: unsafe link"},
      {"escaping link", {TarEntry::symlink("VESK.app/Contents/l", "../../../x")}, "Refused: escaping link"},
      {"link to the bundle root", {TarEntry::symlink("VESK.app/Contents/l", "..")}, "Refused: escaping link"},
      {"link out and back in elsewhere", {TarEntry::symlink("VESK.app/l", "../Other.app/x")}, "Refused: escaping link"},
      {"GNU long escaping link",
       {TarEntry::symlink("VESK.app/Contents/l", climb + "etc/passwd")},
       "Refused: escaping link",
       TarFormat::Gnu},
      {"PAX long escaping link",
       {TarEntry::symlink("VESK.app/Contents/l", climb + "etc/passwd")},
       "Refused: escaping link"},
      // Lexically inside, but "s" is itself a link pointing higher up, so the
      // kernel would climb out of the job directory through it.
      {"climb through another link",
       {TarEntry::symlink("VESK.app/a/b/c/s", "../../../t"), TarEntry::symlink("VESK.app/a/b/c/l", "s/../../../../x")},
       "Refused: escaping link"},
      {"duplicate file and directory",
       {TarEntry::file("VESK.app/a", "1"), TarEntry::dir("VESK.app/a/")},
       "Refused: duplicate archive path"},
      {"duplicate file",
       {TarEntry::file("VESK.app/a", "1"), TarEntry::file("VESK.app/a", "2")},
       "Refused: duplicate archive path"},
      {"duplicate root", {TarEntry::dir("VESK.app/"), TarEntry::dir("VESK.app")}, "Refused: duplicate archive path"},
      {"FIFO",
       {TarEntry::dir("VESK.app/"), TarEntry{"VESK.app/fifo", TarEntry::Fifo, "", 0644, ""}},
       "Refused: unsupported archive entry"},
      {"character device",
       {TarEntry{"VESK.app/null", TarEntry::CharDev, "", 0644, ""}},
       "Refused: unsupported archive entry"},
      {"block device",
       {TarEntry{"VESK.app/disk", TarEntry::BlockDev, "", 0644, ""}},
       "Refused: unsupported archive entry"},
      {"hard link",
       {TarEntry::file("VESK.app/a", "1"), TarEntry{"VESK.app/b", TarEntry::Hardlink, "", 0644, "VESK.app/a"}},
       "Refused: unsupported archive entry"},
      {"hard link out of the bundle",
       {TarEntry{"VESK.app/b", TarEntry::Hardlink, "", 0644, "/etc/passwd"}},
       "Refused: unsupported archive entry"},
      {"link on windows", {TarEntry::symlink("VESK/l", "x")}, "Refused: unsafe link", TarFormat::Pax, "windows"},
      {"windows duplicate by case",
       {TarEntry::file("VESK/Readme", "1"), TarEntry::file("VESK/README", "2")},
       "Refused: duplicate archive path",
       TarFormat::Pax,
       "windows"},
      {"macOS root on windows",
       {TarEntry::file("VESK.app/x", "1")},
       "Refused: unsafe archive path",
       TarFormat::Pax,
       "windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused archive may leave the files that came before the bad entry, and those must not mix
    // with the next row.
    fs::remove_all(dest_);
    writeTarGz(archive_, c.entries, c.format);
    EXPECT_EQ(extract(c.platform), c.want);
    // Comparing with an empty vector, rather than testing empty(), prints the stray paths when the
    // check fails.
    EXPECT_EQ(outside(), std::vector<std::string>{});
    // A refused archive never gets as far as making its links.
    for (const auto& [path, what] : snapshot(dest_)) EXPECT_FALSE(what.starts_with("link")) << path;
  }
}

TEST_F(ExtractTest, LinkThatConflictsWithALaterFile) {
  // The link comes first in the archive. If it were made at once, VESK.app/x/y would be written
  // through it to VESK.app/y/y; links must therefore wait until the files are in place.
  writeTarGz(archive_, {TarEntry::symlink("VESK.app/x", "y"), TarEntry::file("VESK.app/x/y", "data")});
  EXPECT_EQ(extract(), "Refused: link conflicts with files");
  // The file went where the name says, and no link was made over it.
  EXPECT_EQ(snapshot(dest_)["VESK.app/x"], "dir 0755");
  // Indexing a fresh snapshot yields an empty string for a missing path, so an absent file fails
  // the comparison instead of throwing.
  EXPECT_EQ(snapshot(dest_)["VESK.app/x/y"], "file 0644 data");
  EXPECT_TRUE(outside().empty());
}

TEST_F(ExtractTest, CaseDiffersOnlyMattersOnWindows) {
  // The same kind of pair is refused in the "windows duplicate by case" row above; what decides is
  // the platform argument, not the host running the test.
  writeTarGz(archive_, {TarEntry::file("VESK.app/Readme", "1"), TarEntry::file("VESK.app/README", "2")});
  EXPECT_EQ(extract(), "ok");
}

TEST_F(ExtractTest, FileSizeLimitIsExact) {
  // The last argument is the tail of the file's data; the rest reads as zeros, so a file of the
  // full size needs no such buffer here.
  writeRawGz(archive_, rawDir("VESK.app/") + rawSparseFile("VESK.app/big", kMaxFileBytes, "end") + rawEnd());
  ASSERT_EQ(extract(), "ok");
  struct stat st;
  ASSERT_EQ(::stat((dest_ + "/VESK.app/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMaxFileBytes);
  std::ifstream f(dest_ + "/VESK.app/big", std::ios::binary);
  // The last four bytes must be one zero of filler and then "end", which shows that the tail
  // landed at its true offset and not merely that the size is right.
  f.seekg(kMaxFileBytes - 4);
  std::string tail(4, '?');
  f.read(tail.data(), 4);
  // The explicit length is needed: built from the pointer alone, the string would end at the
  // leading zero byte and be empty.
  EXPECT_EQ(tail, std::string("\0end", 4));

  fs::remove_all(dest_);
  writeRawGz(archive_, rawDir("VESK.app/") + rawSparseFile("VESK.app/big", kMaxFileBytes + 1, "end") + rawEnd());
  EXPECT_EQ(extract(), "Refused: archive too large");
  // One byte over the limit is refused without leaving a partial file.
  EXPECT_FALSE(fs::exists(dest_ + "/VESK.app/big"));
}

TEST_F(ExtractTest, TotalSizeLimit) {
  // Three files of 400 MiB fit in 1400 MiB, a fourth does not.
  std::string tar = rawDir("VESK.app/");
  // Each file is exactly at the per-file limit, so only the running total can cause the refusal:
  // 1200 MiB after three, 1600 with the fourth.
  for (int i = 0; i < 4; ++i) tar += rawSparseFile("VESK.app/f" + std::to_string(i), kMaxFileBytes, "x");
  writeRawGz(archive_, tar + rawEnd());
  EXPECT_EQ(extract(), "Refused: archive too large");
  // Refusal does not undo earlier work: f0 to f2 stay on disk, so a caller that gets an error may
  // still find a partly filled destination.
  EXPECT_TRUE(fs::exists(dest_ + "/VESK.app/f2"));
  EXPECT_FALSE(fs::exists(dest_ + "/VESK.app/f3"));
  EXPECT_TRUE(outside().empty());
}

TEST_F(ExtractTest, EntryCountLimit) {
  // Directories are the cheapest entries to make; 30001 are still accepted.
  std::vector<TarEntry> entries = {TarEntry::dir("VESK.app/")};
  // The root counts as an entry, so these 30000 make 30001.
  for (int i = 1; i <= 30000; ++i) entries.push_back(TarEntry::dir("VESK.app/" + std::to_string(i)));
  writeTarGz(archive_, entries);
  EXPECT_EQ(extract(), "ok");
  EXPECT_TRUE(fs::is_directory(dest_ + "/VESK.app/30000"));

  fs::remove_all(dest_);
  // Entry 30002 is the first one refused, and it must not be created.
  entries.push_back(TarEntry::dir("VESK.app/one-too-many"));
  writeTarGz(archive_, entries);
  EXPECT_EQ(extract(), "Refused: too many files");
  EXPECT_FALSE(fs::exists(dest_ + "/VESK.app/one-too-many"));
}

TEST_F(ExtractTest, DamagedArchives) {
  // Not gzip-compressed.
  writeTarGz(archive_, {TarEntry::file("VESK.app/a", "1")}, TarFormat::Pax, false);
  EXPECT_EQ(extract(), "Refused: archive is not gzip-compressed");
  EXPECT_FALSE(fs::exists(dest_ + "/VESK.app/a"));

  // Cut short inside a file's data.
  fs::remove_all(dest_);
  // The false flag leaves the tar uncompressed so that it can be cut at a known byte; compressing
  // the shortened copy afterwards gives a valid gzip stream whose tar ends early.
  writeTarGz(archive_, {TarEntry::file("VESK.app/a", std::string(200000, 'z'))}, TarFormat::Pax, false);
  {
    std::ifstream in(archive_, std::ios::binary);
    // Read completely into memory first, because writeRawGz overwrites the same path.
    std::string tar((std::istreambuf_iterator<char>(in)), {});
    // Keeps the 512-byte header and 100000 of the 200000 data bytes.
    writeRawGz(archive_, tar.substr(0, 512 + 100000));
  }
  // Damage is reported as Generic, unlike the Refused kind used for archives that break a rule.
  EXPECT_EQ(extract(), "Generic: archive write failed");

  // Missing archive: the open failure comes back as it is.
  auto r = Extract(tmp_ / "missing.tar.gz", dest_, "macos");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasErrno(ENOENT)) << r.error().message();

  // A file where the archive wants a directory of the destination.
  fs::remove_all(dest_);
  fs::create_directories(dest_ + "/VESK.app");
  std::ofstream(dest_ + "/VESK.app/a") << "existing";
  writeTarGz(archive_, {TarEntry::file("VESK.app/a", "new")});
  EXPECT_EQ(extract(), "Generic: archive write failed");
  // The old content must survive. Its mode comes from this process, not from Extract: 0666 under a
  // umask of 022 gives 0644.
  EXPECT_EQ(snapshot(dest_)["VESK.app/a"], "file 0644 existing");
}

TEST(CleanPath, MatchesSlashPathCleaning) {
  // Cleaning works on the text alone. In "a/../../b" the first ".." cancels "a" and the second has
  // nothing left to cancel, so it stays: "../b". After a leading slash a surplus ".." is dropped
  // instead, and an empty result becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"a/b", "a/b"}, {"a//b", "a/b"}, {"a/./b", "a/b"}, {"a/../b", "b"}, {"../a", "../a"},
      {"/../a", "/a"}, {"a/b/", "a/b"}, {"./", "."}, {"a/..", "."}, {"/", "/"}, {"a/../../b", "../b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace vesk::desktopupdate
