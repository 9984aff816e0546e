#include "frame/database_name.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brevane_server {
namespace {

namespace fs = std::filesystem;

// Each name read as SQLite reads it, checked against SQLite itself: the file it opens for the
// name (in an empty working folder, "@" standing for that folder), no file for an in-memory or
// temporary database, or its refusal.
TEST(DatabaseNameTest, TheFileOfANameIsTheOneSqliteOpens) {
  std::string pattern = (fs::temp_directory_path() / "brevane-name-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = fs::canonical(pattern);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string refusal = {};
  };
  const Case cases[] = {
      {"w.sqlite", "w.sqlite"},
      {"./:memory:", "./:memory:"},
      {":memory:", std::nullopt},
      {"file:w.sqlite", "w.sqlite"},
      {"file:sub/w.sqlite?mode=rwc", "sub/w.sqlite"},
      {"file://@/w.sqlite", "@/w.sqlite"},
      {"file://localhost@/w.sqlite", "@/w.sqlite"},
      {"file:a%20b/w%2esqlite", "a b/w.sqlite"},
      {"file:w%2", "w%2"},
      {"file:w%zz.sqlite", "w%zz.sqlite"},
      {"file:w.sqlite#part?mode=memory", "w.sqlite"},
      {"file:w%00skipped/x.sqlite?mode=rwc", "w"},
      {"file:w.sqlite?mode=memory&mode=rwc", "w.sqlite"},
      {"file:w.sqlite?mode%3dmemory", "w.sqlite"},
      {"file:w.sqlite?mode=memory", std::nullopt},
      {"file:w.sqlite?cache=shared&mode=memory", std::nullopt},
      {"file:w.sqlite?=x&mode=memory", std::nullopt},
      {"file:w.sqlite?&mode=memory", std::nullopt},
      {"file:w.sqlite?vfs=memdb", std::nullopt},
      {"file::memory:?cache=shared", std::nullopt},
      {"file:", std::nullopt},
      {"file:?mode=rwc", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://elsewhere/w.sqlite", std::nullopt, "invalid uri authority: elsewhere"},
      {"file://localhostx/w.sqlite", std::nullopt, "invalid uri authority: localhostx"},
  };
  const auto in_dir = [&](std::string text) {
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.string());
    return text;
  };
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "a b");
  for (const Case& c : cases) {
    const std::string name = in_dir(c.name);
    SCOPED_TRACE(name);
    const auto file = database_file_path(name);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    const std::string opened = rc == SQLITE_OK && sqlite3_db_filename(db, "main") != nullptr
                                   ? sqlite3_db_filename(db, "main")
                                   : "";
    const std::string sqlite_error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
    sqlite3_close(db);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message(), c.refusal);
      EXPECT_EQ(sqlite_error, c.refusal);
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().joined();
    ASSERT_EQ(rc, SQLITE_OK) << sqlite_error;
    if (!c.file) {
      EXPECT_EQ(*file, std::nullopt);
      EXPECT_FALSE(fs::exists(dir / "w.sqlite")) << "SQLite made a file for it";
      continue;
    }
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ(**file, in_dir(*c.file));
    EXPECT_EQ(opened, (dir / **file).lexically_normal().string());
    std::error_code ignored;
    fs::remove(opened, ignored);
  }
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brevane_server
