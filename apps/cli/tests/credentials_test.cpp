// The credentials file: its default name, its exact bytes, its permissions, the refusal to
// write through a symbolic link, preparing it before the pilot exists, its reader, and the
// path named in every failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "credentials.hpp"
#include "e2e_support.hpp"

namespace brevane {
namespace {

using brevane_testing::read_file;
using brevane_testing::TempDir;

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0);
  return metadata.st_mode & 07777u;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every entry below `root`, relative and sorted; symbolic links are listed, not followed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

const Credentials ADA{"127.0.0.1:7777", "ada", "tok"};
const std::string ADA_FILE =
    "{\n  \"server\": \"127.0.0.1:7777\",\n  \"pilot\": \"ada\",\n  \"resume_token\": \"tok\"\n}";

TEST(CredentialsTest, SanitizingGivesOneUnderscorePerCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7777", "127_0_0_1_7777"},
      {"[::1]:7777", "___1__7777"},
      {"localhost:7777", "localhost_7777"},
      {"\xc3\xa9", "_"},                  // é, two bytes
      {"h\xc3\xa9:1", "h__1"},            // one for é, one for the colon
      {"\xe6\x97\xa5:1", "__1"},          // a three-byte character
      {"\xf0\x9f\x9a\x80", "_"},          // a four-byte character
      {"a\xff" "b", "a_b"},               // a byte that is not UTF-8 counts on its own
      {"\xc3", "_"},                      // a truncated sequence too
      {"\xc3\xc3\xa9", "__"},             // a broken lead byte, then é
      {"A-z_0 9", "A_z_0_9"},
      {"", ""},
  };
  for (const auto& [server, expected] : cases) {
    EXPECT_EQ(sanitize_server_for_filename(server), expected) << server;
  }
  EXPECT_EQ(default_credentials_path(sanitize_server_for_filename("127.0.0.1:7777"), "ada"),
            "data/127_0_0_1_7777-ada.credentials.json");
  EXPECT_EQ(default_credentials_path(sanitize_server_for_filename("[::1]:7777"), "ada"),
            "data/___1__7777-ada.credentials.json");
}

TEST(CredentialsTest, TheFileFormIsIndentedWithoutATrailingNewline) {
  EXPECT_EQ(credentials_file_text(ADA), ADA_FILE);
  // Texts are escaped as JSON, so any server text reads back unchanged.
  const Credentials odd{"h\"o\\st:1", "ada", "t\n"};
  const auto back = read_credentials_json(credentials_file_text(odd));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, odd);
}

TEST(CredentialsTest, SavingWritesTheWholeFileWithOwnerOnlyPermissions) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    std::optional<fs::perms> existing;  // a file already there with these permissions
  };
  const std::vector<Case> cases = {
      {"new file in new directories", dir.path() / "a" / "b" / "c.json", std::nullopt},
      {"wider file narrowed", dir.path() / "wide.json", fs::perms(0644)},
      {"longer file truncated", dir.path() / "long.json", fs::perms(0600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing) {
      write_text(c.path, std::string(500, 'x'));
      fs::permissions(c.path, *c.existing);
    }
    ASSERT_TRUE(save_credentials(c.path.string(), ADA).ok());
    EXPECT_EQ(mode_of(c.path), 0600u);
    EXPECT_EQ(read_file(c.path), credentials_file_text(ADA));
    const auto loaded = load_credentials(c.path.string());
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ(**loaded, ADA);
  }
}

TEST(CredentialsTest, SavingNeverFollowsASymbolicLinkAtThePath) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  write_text(victim, "keep me");
  fs::permissions(victim, fs::perms(0644));
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(victim, link);
  const fs::path dangling = dir.path() / "dangling.json";
  fs::create_symlink(dir.path() / "would-be-created.json", dangling);

  for (const fs::path& path : {link, dangling}) {
    SCOPED_TRACE(path.string());
    const auto saved = save_credentials(path.string(), ADA);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().joined(),
              "cannot write credentials: " + path.string() + ": refusing to write through a symbolic link");
    EXPECT_TRUE(fs::is_symlink(path));
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::exists(dir.path() / "would-be-created.json"));
}

TEST(CredentialsTest, SavingFailsOnPathsThatCannotHoldAFile) {
  TempDir dir;
  write_text(dir.path() / "plain", "x");
  fs::create_directory(dir.path() / "folder");
  for (const fs::path& path : {dir.path() / "plain" / "c.json", dir.path() / "folder"}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(save_credentials(path.string(), ADA).ok());
  }
}

// ---- Opened before the server is asked, written after -------------------------------------

// Each of these is found before anything is sent, and leaves the directory as it was.
TEST(CredentialsTest, OpeningRefusesPathsThatCannotSafelyHoldTheToken) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  write_text(victim, "keep me");
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, dir.path() / "link.json");
  fs::create_symlink(dir.path() / "would-be-created.json", dir.path() / "dangling.json");
  fs::create_symlink(dir.path() / "loop.json", dir.path() / "loop.json");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  write_text(dir.path() / "plain", "x");
  fs::create_directory(dir.path() / "read-only");
  fs::permissions(dir.path() / "read-only", fs::perms(0555));

  struct Case {
    std::string name;
    fs::path path;
    std::string error;  // what follows the path
  };
  const std::string through_link = "refusing to write through a symbolic link";
  std::vector<Case> cases = {
      {"symbolic link to a file", dir.path() / "link.json", through_link},
      {"dangling symbolic link", dir.path() / "dangling.json", through_link},
      {"symbolic link to itself", dir.path() / "loop.json", through_link},
      {"FIFO without a reader", dir.path() / "fifo.json", "not a regular file"},
      {"empty path", "", "No such file or directory"},
      {"directory", dir.path() / "folder", "Is a directory"},
      {"missing folder below a plain file", dir.path() / "plain" / "sub" / "c.json", "Not a directory"},
      {"missing folder with an overlong name", dir.path() / std::string(300, 'x') / "c.json", "File name too long"},
  };
  // The superuser may write anywhere.
  if (::geteuid() != 0) {
    cases.push_back({"missing folder in a read-only folder", dir.path() / "read-only" / "sub" / "c.json",
                     "Permission denied"});
  }
  const std::vector<std::string> before = tree(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = PendingCredentialsFile::open(c.path.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().joined(), "cannot write credentials: " + c.path.string() + ": " + c.error);
    EXPECT_EQ(tree(dir.path()), before);
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(mode_of(victim), 0644u);
}

// Until the token is known the path itself is left as it was, so a run stopped while it waits
// for the server leaves nothing there; the bytes wait in a fresh owner-only file beside it.
TEST(CredentialsTest, OpeningPreparesATemporaryFileThatWritingPutsInPlace) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    std::optional<fs::perms> existing;  // a longer file already there with these permissions
    mode_t umask;
  };
  const std::vector<Case> cases = {
      {"new file in new folders", dir.path() / "a" / "b" / "c.json", std::nullopt, 022},
      {"new file in an existing folder", dir.path() / "c.json", std::nullopt, 022},
      {"existing wider file", dir.path() / "wide.json", fs::perms(0644), 022},
      {"a umask that takes the owner's write", dir.path() / "masked.json", std::nullopt, 0277},
      // The temporary name adds a dot and a suffix; it must still fit a file name.
      {"file name of 255 bytes", dir.path() / std::string(255, 'n'), std::nullopt, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_text(500, 'x');
    if (c.existing) {
      write_text(c.path, old_text);
      fs::permissions(c.path, *c.existing);
    }
    const mode_t previous = ::umask(c.umask);
    auto opened = PendingCredentialsFile::open(c.path.string());
    ::umask(previous);
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    const fs::path temporary = opened->temporary_path();
    EXPECT_EQ(temporary.parent_path(), c.path.parent_path());
    EXPECT_EQ(temporary.filename().string().rfind(".", 0), 0u) << temporary;
    EXPECT_EQ(read_file(temporary), "");
    EXPECT_EQ(fs::exists(c.path), c.existing.has_value());
    if (c.existing) {
      EXPECT_EQ(read_file(c.path), old_text);
      EXPECT_EQ(mode_of(c.path), static_cast<unsigned>(*c.existing));
    }

    ASSERT_TRUE(opened->write(ADA).ok());
    EXPECT_EQ(read_file(c.path), ADA_FILE);
    EXPECT_EQ(mode_of(c.path), 0600u);
    EXPECT_FALSE(fs::exists(temporary));
  }
}

// The folder is synced after the rename. When only that fails the token is at the path, where
// the next run reads it: the error says it was written, and that a power cut may take it back,
// and dropping the file takes nothing away. A failure before the rename is a file unwritten.
TEST(CredentialsTest, AFolderThatCannotBeSyncedLeavesTheFileWrittenAndSaysSo) {
  TempDir dir;
  const fs::path path = dir.path() / "new" / "c.json";
  std::vector<std::string> synced;
  const brevane_protocol::DirectorySync failing = [&synced](const std::string& directory) -> brevane_protocol::Status {
    synced.push_back(directory);
    return brevane_protocol::system_error(EIO);
  };
  {
    auto file = PendingCredentialsFile::open(path.string());
    ASSERT_TRUE(file.ok());
    const brevane_protocol::Status written = file->write(ADA, failing);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().joined(), "credentials written, but the folder could not be synced, so the file may not "
                                        "survive a power cut: " + path.string() + ": Input/output error");
    EXPECT_TRUE(file->written());
  }
  EXPECT_EQ(synced, std::vector<std::string>{path.parent_path().string()});
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"new", "new/c.json"}));
  const auto loaded = load_credentials(path.string());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, ADA);
  EXPECT_EQ(mode_of(path), 0600u);

  // A path that cannot take the rename was never written: said as such, and nothing is left.
  const fs::path occupied = dir.path() / "occupied";
  auto blocked = PendingCredentialsFile::open(occupied.string());
  ASSERT_TRUE(blocked.ok());
  fs::create_directories(occupied / "inside");
  const brevane_protocol::Status refused = blocked->write(ADA, failing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "cannot write credentials: " + occupied.string() + ": Is a directory");
  EXPECT_FALSE(blocked->written());
  EXPECT_EQ(synced.size(), 1u) << "no sync without a rename";
}

// A run that was killed leaves its temporary file; the next run neither reads it nor trips
// over it.
TEST(CredentialsTest, ALeftoverTemporaryFileIsNeverInTheWay) {
  TempDir dir;
  const fs::path path = dir.path() / "c.json";
  std::string leftover;
  {
    auto first = PendingCredentialsFile::open(path.string());
    ASSERT_TRUE(first.ok());
    leftover = first->temporary_path();
    // What a killed run leaves: a copy of its file, as the destructor never runs.
    fs::copy_file(leftover, leftover + ".kept");
  }
  fs::rename(leftover + ".kept", leftover);
  const auto none = load_credentials(path.string());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto second = PendingCredentialsFile::open(path.string());
  ASSERT_TRUE(second.ok()) << second.error().joined();
  EXPECT_NE(second->temporary_path(), leftover);
  ASSERT_TRUE(second->write(ADA).ok());
  EXPECT_EQ(read_file(path), ADA_FILE);
  EXPECT_TRUE(fs::exists(leftover));
}

// A connect that fails after the open drops the file unwritten.
TEST(CredentialsTest, ADroppedFileTakesAwayOnlyWhatItsOpeningCreated) {
  using Step = std::function<void(const fs::path& root)>;
  struct Case {
    std::string name;
    std::string path;  // below the case's own directory
    Step before;       // what exists before the open
    Step meanwhile;    // what happens while the file is pending
    bool write;
    std::vector<std::string> left;          // the tree after the drop
    std::optional<std::string> file_text;  // what the path then holds; none when it is gone
  };
  const Step nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"new file in new folders", "a/b/c.json", nothing, nothing, false, {}, std::nullopt},
      {"existing file keeps its content", "c.json", [](const fs::path& root) { write_text(root / "c.json", "mine"); },
       nothing, false, {"c.json"}, "mine"},
      {"existing folders stay", "a/b/c.json", [](const fs::path& root) { fs::create_directories(root / "a"); },
       nothing, false, {"a"}, std::nullopt},
      {"a folder given other content stays", "a/b/c.json", nothing,
       [](const fs::path& root) { write_text(root / "a" / "other", "x"); }, false, {"a", "a/other"}, std::nullopt},
      {"a file put in its place stays", "a/c.json", nothing,
       [](const fs::path& root) {
         write_text(root / "replacement", "theirs");
         fs::rename(root / "replacement", root / "a" / "c.json");
       },
       false, {"a", "a/c.json"}, "theirs"},
      {"a written file stays", "a/c.json", nothing, nothing, true, {"a", "a/c.json"}, ADA_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.before(dir.path());
    {
      auto opened = PendingCredentialsFile::open((dir.path() / c.path).string());
      ASSERT_TRUE(opened.ok()) << opened.error().joined();
      // Moving hands the duty to undo over; the moved-from one must undo nothing.
      PendingCredentialsFile file = std::move(opened).value();
      c.meanwhile(dir.path());
      if (c.write) {
        ASSERT_TRUE(file.write(ADA).ok());
      }
    }
    EXPECT_EQ(tree(dir.path()), c.left);
    if (c.file_text) {
      EXPECT_EQ(read_file(dir.path() / c.path), *c.file_text);
    }
  }
}

TEST(CredentialsTest, LoadingReadsEveryFormTheReaderAccepts) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::optional<Credentials> expected;
    std::string error;  // the whole error when refused
  };
  const fs::path path = dir.path() / "c.json";
  const std::string failed = "cannot read credentials: " + path.string() + ": ";
  // ADA's file, padded with blanks to `size` bytes.
  const auto padded = [](std::size_t size) {
    std::string text = credentials_file_text(ADA);
    text.resize(size, ' ');
    return text;
  };
  const std::vector<Case> cases = {
      {"members in another order with an extra one",
       R"({"resume_token":"tok","extra":{"x":[1,2]},"pilot":"ada","server":"127.0.0.1:7777"})", ADA, ""},
      {"array form", R"(["127.0.0.1:7777","ada","tok"])", ADA, ""},
      {"surrounding whitespace", "\n " + credentials_file_text(ADA) + "\n\n", ADA, ""},
      {"token missing", R"({"server":"s:1","pilot":"ada"})", std::nullopt,
       failed + "missing field `resume_token` at line 1 column 31"},
      {"member repeated", R"({"server":"s:1","pilot":"ada","pilot":"bob","resume_token":"t"})", std::nullopt,
       failed + "duplicate field `pilot` at line 1 column 39"},
      {"token null", R"({"server":"s:1","pilot":"ada","resume_token":null})", std::nullopt,
       failed + "invalid type: null, expected a string at line 1 column 46"},
      {"short array", R"(["s:1","ada"])", std::nullopt,
       failed + "invalid length 2, expected struct Credentials with 3 elements at line 1 column 14"},
      {"not a record", R"("ada")", std::nullopt,
       failed + "invalid type: string \"ada\", expected struct Credentials at line 1 column 1"},
      {"trailing text", credentials_file_text(ADA) + " x", std::nullopt, failed + "trailing characters at line 5 column 3"},
      {"garbage", "garbage", std::nullopt, failed + "expected value at line 1 column 1"},
      {"empty file", "", std::nullopt, failed + "EOF while parsing a value at line 1 column 1"},
      {"the longest file read", padded(CREDENTIALS_LIMIT_BYTES), ADA, ""},
      {"a byte longer", padded(CREDENTIALS_LIMIT_BYTES + 1), std::nullopt, failed + "file exceeds 64 KiB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    const auto loaded = load_credentials(path.string());
    if (c.expected) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ(**loaded, *c.expected);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().joined(), c.error);
    }
  }
}

TEST(CredentialsTest, OnlyAPathWithoutMetadataMeansNoCredentials) {
  TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory(dir.path() / "folder");

  for (const fs::path& absent : {dir.path() / "missing.json", dir.path() / "no" / "such" / "dir.json",
                                 dir.path() / "dangling"}) {
    const auto loaded = load_credentials(absent.string());
    ASSERT_TRUE(loaded.ok()) << absent;
    EXPECT_FALSE(loaded->has_value()) << absent;
  }
  // A directory passes the metadata probe, and is then refused as no file to read.
  const auto folder = load_credentials((dir.path() / "folder").string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().joined(),
            "cannot read credentials: " + (dir.path() / "folder").string() + ": not a regular file");
}

// A sparse file of gigabytes is refused by the byte past the limit, not read whole.
TEST(CredentialsTest, LoadingRefusesAFileWithoutEndUnread) {
  TempDir dir;
  const fs::path sparse = dir.path() / "sparse.json";
  write_text(sparse, "");
  fs::resize_file(sparse, std::uintmax_t{3} << 30);
  const auto loaded = load_credentials(sparse.string());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().joined(), "cannot read credentials: " + sparse.string() + ": file exceeds 64 KiB limit");
}

// Reading a FIFO would wait for a writer that never comes, before anything is sent.
TEST(CredentialsTest, LoadingRefusesAFifoInsteadOfWaitingOnIt) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto loaded = load_credentials(fifo.string());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().joined(), "cannot read credentials: " + fifo.string() + ": not a regular file");
}

}  // namespace
}  // namespace brevane
