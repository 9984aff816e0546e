// The protocol reference, docs/protocol.md, against the request reader and a real server: every
// command has an example there, and no example can drift from what the server reads.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "request.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::JsonKind;
using brevane_protocol::JsonValue;
using brevane_testing::LineClient;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::filesystem::path kProtocolDoc = std::filesystem::path(BREVANE_TESTS_DIR) / "../../../docs/protocol.md";

// One example request of the reference, with the line it stands on for the failure messages.
struct Example {
  std::size_t line = 0;
  std::string json;
};

// The single-quoted texts of a shell line that start with "{": the requests an nc line sends.
std::vector<std::string> quoted_objects(std::string_view line) {
  std::vector<std::string> found;
  for (std::size_t open = line.find('\''); open != std::string_view::npos;) {
    const std::size_t close = line.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view text = line.substr(open + 1, close - open - 1);
    if (!text.empty() && text.front() == '{') found.emplace_back(text);
    open = line.find('\'', close + 1);
  }
  return found;
}

// The examples of a reference: each ```json block is one request (its line breaks are JSON
// white space), and each shell line that pipes into nc holds requests in single quotes.
std::vector<Example> examples_in(const std::string& markdown) {
  std::vector<Example> examples;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= markdown.size();) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    lines.push_back(markdown.substr(start, end - start));
    start = end + 1;
  }
  bool fenced = false;
  std::string language;
  Example block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("```", 0) == 0) {
      if (fenced && language == "json") examples.push_back(block);
      fenced = !fenced;
      language = line.substr(3);
      block = {i + 2, ""};
      continue;
    }
    if (!fenced) continue;
    if (language == "json") {
      block.json += line + " ";
      continue;
    }
    // A shell line may go on after a backslash.
    std::string shell = line;
    const std::size_t first = i + 1;
    while (!shell.empty() && shell.back() == '\\' && i + 1 < lines.size()) {
      shell.pop_back();
      shell += lines[++i];
    }
    if (shell.find("| nc ") == std::string::npos) continue;
    for (std::string& json : quoted_objects(shell)) examples.push_back({first, std::move(json)});
  }
  return examples;
}

std::vector<Example> reference_examples() {
  EXPECT_TRUE(std::filesystem::is_regular_file(kProtocolDoc)) << kProtocolDoc;
  return examples_in(brevane_testing::read_file(kProtocolDoc));
}

// Every member that `given` names, at any depth, is also in `read`: the same request as the
// reader understood it and the writer wrote it back. An optional member under a wrong name
// would otherwise pass unnoticed, ignored as a member the command does not have.
void expect_members_read(const JsonValue& given, const JsonValue& read, const std::string& path, std::size_t line) {
  if (given.kind == JsonKind::Array && read.kind == JsonKind::Array && given.items.size() == read.items.size()) {
    for (std::size_t i = 0; i < given.items.size(); ++i) {
      expect_members_read(given.items[i], read.items[i], path + "[" + std::to_string(i) + "]", line);
    }
  }
  if (given.kind != JsonKind::Object) return;
  for (std::size_t i = 0; i < given.keys.size(); ++i) {
    const JsonValue* counterpart = read.kind == JsonKind::Object ? member(read, given.keys[i]) : nullptr;
    EXPECT_NE(counterpart, nullptr) << "docs/protocol.md line " << line << ": member " << path << "." << given.keys[i]
                                    << " is none that the server reads";
    if (counterpart != nullptr) expect_members_read(given.items[i], *counterpart, path + "." + given.keys[i], line);
  }
}

TEST(ProtocolDocTest, EveryCommandHasAnExampleThatReadsWithEveryMemberItNames) {
  const std::vector<Example> examples = reference_examples();
  std::set<std::string> shown;
  for (const Example& example : examples) {
    const auto request = brevane_protocol::read_request_json(example.json);
    if (!request.ok()) {
      ADD_FAILURE() << "docs/protocol.md line " << example.line << ": " << request.error().joined() << "\n  "
                    << example.json;
      continue;
    }
    shown.insert(std::string(brevane_protocol::request_command_name(*request)));
    const auto given = brevane_protocol::read_document<JsonValue>(example.json);
    const auto read = brevane_protocol::read_document<JsonValue>(brevane_protocol::to_json(*request));
    ASSERT_TRUE(given.ok() && read.ok()) << example.json;
    expect_members_read(*given, *read, "request", example.line);
  }
  for (const std::string_view name : brevane_protocol::REQUEST_COMMAND_NAMES) {
    EXPECT_EQ(shown.count(std::string(name)), 1u) << "docs/protocol.md has no example of " << name;
  }
}

// Each example goes to a real server, in the order of the reference, on one connection logged
// in as a pilot, so that the commands that need one are read and run: a refusal for the game's
// reasons ("must be docked") is fine, the reader's refusal is not.
TEST(ProtocolDocTest, ARealServerReadsEveryExample) {
  const std::vector<Example> examples = reference_examples();
  ASSERT_FALSE(examples.empty());
  TempDir dir;
  ServerProcess server(dir.path() / "data" / "world.sqlite");
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient client(server.port());
  const Reply connected(client.request(connect_line("reader")));
  ASSERT_TRUE(connected.ok()) << connected.text;
  for (const Example& example : examples) {
    const Reply reply(client.request(example.json));
    const JsonValue* ok = member(reply.value, "ok");
    const JsonValue* message = member(reply.value, "message");
    ASSERT_TRUE(ok != nullptr && ok->kind == JsonKind::Bool && message != nullptr &&
                message->kind == JsonKind::String)
        << "docs/protocol.md line " << example.line << ": no reply to " << example.json << "\n  " << reply.text;
    EXPECT_NE(message->text, "invalid request JSON or command schema")
        << "docs/protocol.md line " << example.line << ": " << example.json;
  }
}

}  // namespace
}  // namespace brevane_server
