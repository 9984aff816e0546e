// Reads the protocol reference, docs/protocol.md, as its tests need it: the example requests
// with the replies it promises, the requests of its nc lines, and the refusals it lists for
// each command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "request.hpp"

namespace brevane_server::testing {

inline const std::filesystem::path kProtocolReference =
    std::filesystem::path(BREVANE_TESTS_DIR) / "../../../docs/protocol.md";

// One line of a ```json block: a request, and the reply that the line under the block gives it.
struct ReferenceExample {
  std::size_t line = 0;
  std::string json;
  std::string sender;  // "walker" unless the reply line names another pilot
  bool ok = false;
  std::string message;
};

// A request in single quotes on a shell line, before the pipe into nc.
struct ShellRequest {
  std::size_t line = 0;
  std::string json;
};

struct ProtocolReference {
  std::vector<ReferenceExample> examples;
  std::vector<ShellRequest> shell_requests;
  // Per command, every refusal text that the reference lists for it: in its own section, for
  // its group of commands, or for all commands.
  std::map<std::string, std::set<std::string>, std::less<>> refusals;
  // Where the reference is not in the form this reader understands.
  std::vector<std::string> problems;

  const std::set<std::string>& refusals_of(std::string_view command) const {
    static const std::set<std::string> none;
    const auto found = refusals.find(command);
    return found == refusals.end() ? none : found->second;
  }
  std::set<std::string> every_refusal() const {
    std::set<std::string> all;
    for (const auto& [command, texts] : refusals) all.insert(texts.begin(), texts.end());
    return all;
  }
};

namespace reference_reading {

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

inline std::vector<std::string> lines_of(const std::string& markdown) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= markdown.size();) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    lines.push_back(markdown.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The texts between pairs of `mark`: code spans between backticks, a shell line's quoted texts.
inline std::vector<std::string> between_pairs(std::string_view text, char mark) {
  std::vector<std::string> spans;
  for (std::size_t open = text.find(mark); open != std::string_view::npos;) {
    const std::size_t close = text.find(mark, open + 1);
    if (close == std::string_view::npos) break;
    spans.emplace_back(text.substr(open + 1, close - open - 1));
    open = text.find(mark, close + 1);
  }
  return spans;
}

inline std::vector<std::string> code_spans(std::string_view text) { return between_pairs(text, '`'); }

inline bool is_command_name(std::string_view text) {
  for (const std::string_view name : brevane_protocol::REQUEST_COMMAND_NAMES) {
    if (name == text) return true;
  }
  return false;
}

// The single-quoted texts of a shell line that start with "{": the requests an nc line sends.
inline std::vector<std::string> quoted_objects(std::string_view line) {
  std::vector<std::string> found;
  for (std::string& text : between_pairs(line, '\'')) {
    if (!text.empty() && text.front() == '{') found.push_back(std::move(text));
  }
  return found;
}

// A reply line: "Reply[ to `PILOT`][ to each]: `ok` true|false, `message` `TEXT`". Fills the
// sender, ok and message of `example`; false when the line is not one.
inline bool read_reply_line(std::string_view line, ReferenceExample& example) {
  if (!starts_with(line, "Reply")) return false;
  std::string_view rest = line.substr(5);
  example.sender = "walker";
  if (starts_with(rest, " to `")) {
    const std::size_t close = rest.find('`', 5);
    if (close == std::string_view::npos) return false;
    example.sender = std::string(rest.substr(5, close - 5));
    rest = rest.substr(close + 1);
  }
  if (starts_with(rest, " to each")) rest = rest.substr(8);
  if (starts_with(rest, ": `ok` true, ")) {
    example.ok = true;
    rest = rest.substr(13);
  } else if (starts_with(rest, ": `ok` false, ")) {
    example.ok = false;
    rest = rest.substr(14);
  } else {
    return false;
  }
  if (!starts_with(rest, "`message` `")) return false;
  rest = rest.substr(11);
  const std::size_t close = rest.find('`');
  if (close == std::string_view::npos) return false;
  example.message = std::string(rest.substr(0, close));
  return true;
}

// The commands a "###" heading names.
inline std::vector<std::string> commands_named(std::string_view heading) {
  std::vector<std::string> commands;
  for (std::string& span : code_spans(heading)) {
    if (is_command_name(span)) commands.push_back(std::move(span));
  }
  return commands;
}

// A paragraph that lists refusals, and the commands it lists them for: those of its "###"
// section, those of its "##" group when it stands before the group's first command, or, in a
// part of the reference without command sections, every command.
struct RefusalList {
  std::size_t group = 0;
  bool before_commands = true;
  std::vector<std::string> commands;
  std::vector<std::string> texts;
};

}  // namespace reference_reading

inline ProtocolReference read_protocol_reference(const std::string& markdown) {
  using namespace reference_reading;
  ProtocolReference reference;
  const std::vector<std::string> lines = lines_of(markdown);
  std::vector<RefusalList> lists;
  std::map<std::size_t, std::vector<std::string>> group_commands;
  std::size_t group = 0;
  bool in_commands = false;
  std::vector<std::string> section_commands;
  std::string paragraph;

  const auto end_paragraph = [&] {
    if (starts_with(paragraph, "Refused")) {
      RefusalList list{group, !in_commands, section_commands, {}};
      for (std::string& span : code_spans(paragraph)) {
        if (!is_command_name(span)) list.texts.push_back(std::move(span));
      }
      lists.push_back(std::move(list));
    }
    paragraph.clear();
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (starts_with(line, "```")) {
      end_paragraph();
      const std::string language = line.substr(3);
      std::vector<ReferenceExample> block;
      for (++i; i < lines.size() && !starts_with(lines[i], "```"); ++i) {
        if (language == "json" && !lines[i].empty()) block.push_back({i + 1, lines[i], "", false, ""});
        if (language != "sh") continue;
        // A shell line may go on after a backslash.
        std::string shell = lines[i];
        const std::size_t first = i + 1;
        while (!shell.empty() && shell.back() == '\\' && i + 1 < lines.size()) {
          shell.pop_back();
          shell += lines[++i];
        }
        // What goes into nc, not what reads its replies (a jq filter, say).
        const std::size_t pipe = shell.find("| nc ");
        if (pipe == std::string::npos) continue;
        for (std::string& json : quoted_objects(std::string_view(shell).substr(0, pipe))) {
          reference.shell_requests.push_back({first, std::move(json)});
        }
      }
      if (language != "json") continue;
      std::size_t next = i + 1;
      while (next < lines.size() && lines[next].empty()) ++next;
      ReferenceExample reply;
      if (next >= lines.size() || !read_reply_line(lines[next], reply)) {
        reference.problems.push_back("docs/protocol.md line " + std::to_string(i + 1) +
                                     ": a json block without a reply line under it");
      }
      for (ReferenceExample& example : block) {
        example.sender = reply.sender;
        example.ok = reply.ok;
        example.message = reply.message;
        reference.examples.push_back(std::move(example));
      }
      continue;
    }
    if (starts_with(line, "## ")) {
      end_paragraph();
      ++group;
      in_commands = false;
      section_commands.clear();
      continue;
    }
    if (starts_with(line, "### ")) {
      end_paragraph();
      section_commands = commands_named(line);
      in_commands = in_commands || !section_commands.empty();
      group_commands[group].insert(group_commands[group].end(), section_commands.begin(), section_commands.end());
      continue;
    }
    if (line.empty() || starts_with(line, "|") || starts_with(line, "#")) {
      end_paragraph();
      continue;
    }
    paragraph += paragraph.empty() ? line : " " + line;
  }
  end_paragraph();

  for (const RefusalList& list : lists) {
    std::vector<std::string> commands = list.commands;
    if (list.before_commands) {
      const auto found = group_commands.find(list.group);
      if (found != group_commands.end()) {
        commands = found->second;
      } else {
        commands.assign(std::begin(brevane_protocol::REQUEST_COMMAND_NAMES),
                        std::end(brevane_protocol::REQUEST_COMMAND_NAMES));
      }
    }
    for (const std::string& command : commands) {
      reference.refusals[command].insert(list.texts.begin(), list.texts.end());
    }
  }
  return reference;
}

inline ProtocolReference protocol_reference() {
  return read_protocol_reference(brevane_testing::read_file(kProtocolReference));
}

}  // namespace brevane_server::testing
