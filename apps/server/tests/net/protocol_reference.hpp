// Reads the protocol reference, docs/protocol.md, as its tests need it: the walk that its
// requests make (each with the reply it promises), the waits and the shell steps between them,
// the requests of its nc lines, and the refusals it lists for each command.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "request.hpp"

namespace brevane_server::testing {

inline const std::filesystem::path kProtocolReference =
    std::filesystem::path(BREVANE_TESTS_DIR) / "../../../docs/protocol.md";

// Where a connect line that a shell variable keeps holds the pilot's resume token.
inline constexpr std::string_view kTokenMark = "TOKEN";

// A request of the walk, and the reply the reference gives it: a line of a ```json block, with
// the reply line under the block, or a try of a "Tried ..." list, refused with the text beside it.
struct ReferenceExample {
  std::size_t line = 0;
  std::string json;
  std::string sender;  // "walker" unless the reference names another pilot
  bool ok = false;
  std::string message;
};

// A request in single quotes on a shell line, one that goes into nc or over WebSocket.
struct ShellRequest {
  std::size_t line = 0;
  std::string json;
};

// A connect line kept in a shell variable: `"$NAME"` on a shell line sends it, with the pilot's
// own resume token in place of kTokenMark.
struct ConnectVariable {
  std::string pilot;
  std::string line;
};

// One step of the walk, in the reference's order.
struct WalkStep {
  enum class Kind { request, wait, shell };
  Kind kind = Kind::request;
  std::size_t line = 0;
  ReferenceExample request;            // a request
  std::string pilot;                   // a wait: whose view
  std::string condition;               // a wait: what it waits for, as the reference words it
  std::vector<std::string> commands;   // a shell step: its lines that run nc or ws_client.py
  std::vector<std::string> printed;    // a shell step: what the reference says it prints
};

struct ProtocolReference {
  // Every request of a ```json block or a list of tries, once each.
  std::vector<ReferenceExample> examples;
  std::vector<ShellRequest> shell_requests;
  // The requests, waits and shell steps, in order, a block sent N times standing there N times.
  std::vector<WalkStep> walk;
  std::map<std::string, ConnectVariable, std::less<>> connect_variables;
  // The options of the `scripts/run` line that starts the walk's server.
  std::vector<std::string> server_arguments;
  // Per command, every refusal text that the reference lists for it: in its own section, for
  // its group of commands, or for all commands.
  std::map<std::string, std::set<std::string>, std::less<>> refusals;
  // The refusals the reference says no player can meet.
  std::set<std::string> unreachable;
  // The refusals its walk leaves out, each with the reason the reference gives.
  std::map<std::string, std::string, std::less<>> left_out;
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

// One request of a shell line: a single-quoted JSON text, or a variable (`"$NAME"`) that holds
// a connect line.
struct ShellArgument {
  bool variable = false;
  std::string text;  // the JSON, or the variable's name
};

namespace reference_reading {

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

inline std::string where(std::size_t line) { return "docs/protocol.md line " + std::to_string(line); }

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

// What a shell line sends: into nc, what stands before the pipe into it; over WebSocket, what
// follows the client and its URL up to the first pipe. Empty for any other line.
inline std::string_view sent_part(std::string_view line) {
  const std::size_t nc = line.find("| nc ");
  if (nc != std::string_view::npos) return line.substr(0, nc);
  const std::size_t client = line.find("ws_client.py ");
  if (client == std::string_view::npos) return {};
  std::string_view rest = line.substr(client + 13);
  const std::size_t url_end = rest.find(' ');
  rest = url_end == std::string_view::npos ? std::string_view() : rest.substr(url_end);
  return rest.substr(0, rest.find('|'));
}

}  // namespace reference_reading

// The requests a shell line sends, in order.
inline std::vector<ShellArgument> shell_arguments(std::string_view line) {
  const std::string_view sent = reference_reading::sent_part(line);
  std::vector<ShellArgument> found;
  for (std::size_t at = 0; at < sent.size(); ++at) {
    if (sent[at] == '\'') {
      const std::size_t close = sent.find('\'', at + 1);
      if (close == std::string_view::npos) break;
      const std::string_view text = sent.substr(at + 1, close - at - 1);
      if (!text.empty() && text.front() == '{') found.push_back({false, std::string(text)});
      at = close;
    } else if (sent.substr(at, 2) == "\"$" && at + 2 < sent.size()) {
      const std::size_t close = sent.find('"', at + 1);
      if (close == std::string_view::npos) break;
      found.push_back({true, std::string(sent.substr(at + 2, close - at - 2))});
      at = close;
    }
  }
  return found;
}

inline bool runs_a_client(std::string_view line) { return !reference_reading::sent_part(line).empty(); }

namespace reference_reading {

// A reply line: "Reply[ to `PILOT`][ to each][, N times]: `ok` true|false, `message` `TEXT`".
// Fills the sender, ok and message of `example` and the times the block is sent; false when the
// line is not one.
inline bool read_reply_line(std::string_view line, ReferenceExample& example, std::size_t& times) {
  if (!starts_with(line, "Reply")) return false;
  std::string_view rest = line.substr(5);
  example.sender = "walker";
  times = 1;
  if (starts_with(rest, " to `")) {
    const std::size_t close = rest.find('`', 5);
    if (close == std::string_view::npos) return false;
    example.sender = std::string(rest.substr(5, close - 5));
    rest = rest.substr(close + 1);
  }
  if (starts_with(rest, " to each")) rest = rest.substr(8);
  if (starts_with(rest, ", ")) {
    const std::size_t end = rest.find(" times");
    if (end == std::string_view::npos) return false;
    times = std::stoul(std::string(rest.substr(2, end - 2)));
    rest = rest.substr(end + 6);
  }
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

// "NAME='{...}'": a connect line kept in a shell variable, its token spliced in from $token or
// left for the reader to paste; the variable's name and the line with kTokenMark for the token.
inline bool read_connect_variable(std::string_view line, std::string& name, std::string& connect) {
  const std::size_t equals = line.find("='{");
  if (equals == std::string_view::npos || line.back() != '\'') return false;
  for (const char c : line.substr(0, equals)) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z'))) return false;
  }
  name = std::string(line.substr(0, equals));
  connect = std::string(line.substr(equals + 2, line.size() - equals - 3));
  const std::string spliced = R"('"$token"')";
  for (std::size_t at = connect.find(spliced); at != std::string::npos; at = connect.find(spliced)) {
    connect.replace(at, spliced.size(), kTokenMark);
  }
  return true;
}

// The options of "scripts/run OPTION VALUE ...", up to a comment.
inline std::vector<std::string> run_arguments(std::string_view line) {
  std::vector<std::string> words;
  std::string_view rest = line.substr(std::string_view("scripts/run").size());
  rest = rest.substr(0, rest.find('#'));
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t start = rest.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(rest.find(' ', start), rest.size());
    words.emplace_back(rest.substr(start, end - start));
    at = end;
  }
  return words;
}

// The shell lines of a ```sh block from `i`, the line after its fence, to its closing fence; a
// line may go on after a backslash. Leaves `i` on the closing fence.
struct ShellLine {
  std::size_t line = 0;
  std::string text;
};
inline std::vector<ShellLine> shell_block(const std::vector<std::string>& lines, std::size_t& i) {
  std::vector<ShellLine> block;
  for (++i; i < lines.size() && !starts_with(lines[i], "```"); ++i) {
    ShellLine shell{i + 1, lines[i]};
    while (!shell.text.empty() && shell.text.back() == '\\' && i + 1 < lines.size()) {
      shell.text.pop_back();
      shell.text += lines[++i];
    }
    block.push_back(std::move(shell));
  }
  return block;
}

// The ```text block that follows the fence at `i` past blank lines: what the shell block above
// prints. Leaves `i` on its closing fence when there is one.
inline std::optional<std::vector<std::string>> printed_block(const std::vector<std::string>& lines, std::size_t& i) {
  std::size_t next = i + 1;
  while (next < lines.size() && lines[next].empty()) ++next;
  if (next >= lines.size() || lines[next] != "```text") return std::nullopt;
  std::vector<std::string> printed;
  for (i = next + 1; i < lines.size() && !starts_with(lines[i], "```"); ++i) printed.push_back(lines[i]);
  return printed;
}

// "Wait until `PILOT` CONDITION." with an aside in brackets dropped.
inline bool read_wait(std::string_view paragraph, std::string& pilot, std::string& condition) {
  if (!starts_with(paragraph, "Wait until `")) return false;
  std::string_view rest = paragraph.substr(12);
  const std::size_t close = rest.find('`');
  if (close == std::string_view::npos) return false;
  pilot = std::string(rest.substr(0, close));
  rest = rest.substr(close + 1);
  if (!starts_with(rest, " ")) return false;
  rest = rest.substr(1);
  std::size_t end = rest.find(". ");
  if (end == std::string_view::npos) end = rest.size() - (rest.ends_with('.') ? 1 : 0);
  rest = rest.substr(0, end);
  const std::size_t aside = rest.find(" (");
  if (aside != std::string_view::npos && rest.ends_with(')')) rest = rest.substr(0, aside);
  condition = std::string(rest);
  return true;
}

}  // namespace reference_reading

class ProtocolReferenceReader {
 public:
  explicit ProtocolReferenceReader(const std::string& markdown) : lines_(reference_reading::lines_of(markdown)) {}

  ProtocolReference read() {
    using namespace reference_reading;
    for (i_ = 0; i_ < lines_.size(); ++i_) {
      const std::string& line = lines_[i_];
      if (starts_with(line, "```")) {
        end_paragraph();
        if (line == "```json") {
          json_block();
        } else if (line == "```sh") {
          sh_block();
        } else {
          for (++i_; i_ < lines_.size() && !starts_with(lines_[i_], "```"); ++i_) {
          }
        }
        continue;
      }
      if (starts_with(line, "## ")) {
        end_paragraph();
        ++group_;
        in_commands_ = false;
        section_commands_.clear();
        continue;
      }
      if (starts_with(line, "### ")) {
        end_paragraph();
        section_commands_ = commands_named(line);
        in_commands_ = in_commands_ || !section_commands_.empty();
        group_commands_[group_].insert(group_commands_[group_].end(), section_commands_.begin(),
                                       section_commands_.end());
        continue;
      }
      if (line.empty() || starts_with(line, "|") || starts_with(line, "#")) {
        end_paragraph();
        continue;
      }
      if (paragraph_.empty()) paragraph_line_ = i_ + 1;
      paragraph_.push_back(line);
    }
    end_paragraph();
    assign_refusals();
    return std::move(reference_);
  }

 private:
  void json_block() {
    using namespace reference_reading;
    std::vector<ReferenceExample> block;
    for (++i_; i_ < lines_.size() && !starts_with(lines_[i_], "```"); ++i_) {
      if (!lines_[i_].empty()) block.push_back({i_ + 1, lines_[i_], "", false, ""});
    }
    std::size_t next = i_ + 1;
    while (next < lines_.size() && lines_[next].empty()) ++next;
    ReferenceExample reply;
    std::size_t times = 1;
    if (next >= lines_.size() || !read_reply_line(lines_[next], reply, times)) {
      reference_.problems.push_back(where(i_ + 1) + ": a json block without a reply line under it");
    }
    for (ReferenceExample& example : block) {
      example.sender = reply.sender;
      example.ok = reply.ok;
      example.message = reply.message;
    }
    for (std::size_t round = 0; round < times; ++round) {
      for (const ReferenceExample& example : block) {
        reference_.walk.push_back({WalkStep::Kind::request, example.line, example, "", "", {}, {}});
      }
    }
    reference_.examples.insert(reference_.examples.end(), block.begin(), block.end());
  }

  void sh_block() {
    using namespace reference_reading;
    const std::size_t first = i_ + 1;
    const std::vector<ShellLine> block = shell_block(lines_, i_);
    WalkStep step{WalkStep::Kind::shell, first, {}, "", "", {}, {}};
    for (const ShellLine& shell : block) {
      if (starts_with(shell.text, "scripts/run ")) reference_.server_arguments = run_arguments(shell.text);
      std::string name;
      std::string connect;
      if (read_connect_variable(shell.text, name, connect)) {
        add_connect_variable(shell.line, name, connect);
        continue;
      }
      if (!runs_a_client(shell.text)) continue;
      step.commands.push_back(shell.text);
      for (const ShellArgument& argument : shell_arguments(shell.text)) {
        if (!argument.variable) reference_.shell_requests.push_back({shell.line, argument.text});
      }
    }
    // A shell block followed by what it prints is a step of the walk; one without shows how.
    if (auto printed = printed_block(lines_, i_)) {
      if (step.commands.empty()) {
        reference_.problems.push_back(where(first) + ": what a shell block prints, but it runs no client");
      }
      step.printed = std::move(*printed);
      reference_.walk.push_back(std::move(step));
    }
  }

  void add_connect_variable(std::size_t line, const std::string& name, const std::string& connect) {
    auto request = brevane_protocol::read_request_json(connect);
    const auto* read = request.ok() ? request->get_if<brevane_protocol::Request::Connect>() : nullptr;
    if (read == nullptr) {
      reference_.problems.push_back(reference_reading::where(line) + ": " + name + " holds no connect line");
      return;
    }
    reference_.connect_variables[name] = {read->pilot, connect};
    reference_.shell_requests.push_back({line, connect});
  }

  void end_paragraph() {
    using namespace reference_reading;
    if (paragraph_.empty()) return;
    std::string text;
    for (const std::string& line : paragraph_) text += text.empty() ? line : " " + line;
    if (starts_with(text, "Refused")) {
      RefusalList list{group_, !in_commands_, section_commands_, {}};
      for (std::string& span : code_spans(text)) {
        if (!is_command_name(span)) list.texts.push_back(std::move(span));
      }
      lists_.push_back(std::move(list));
    } else if (starts_with(text, "Tried")) {
      tries(text);
    } else if (starts_with(text, "No player can meet")) {
      for (std::string& span : code_spans(text)) {
        if (!is_command_name(span)) reference_.unreachable.insert(std::move(span));
      }
    } else if (starts_with(text, "Left out of the walk")) {
      left_out();
    } else if (starts_with(text, "Wait until")) {
      WalkStep step{WalkStep::Kind::wait, paragraph_line_, {}, "", "", {}, {}};
      if (read_wait(text, step.pilot, step.condition)) {
        reference_.walk.push_back(std::move(step));
      } else {
        reference_.problems.push_back(where(paragraph_line_) + ": a wait not in the form \"Wait until `PILOT` ...\"");
      }
    }
    paragraph_.clear();
  }

  // "Tried[ by `PILOT`] ...:" and a list of "- `REQUEST`: `REFUSAL`", one try a line.
  void tries(const std::string& text) {
    using namespace reference_reading;
    std::string sender = "walker";
    if (starts_with(text, "Tried by `")) sender = code_spans(text).front();
    std::size_t found = 0;
    for (std::size_t k = 0; k < paragraph_.size(); ++k) {
      if (!starts_with(paragraph_[k], "- `")) continue;
      const std::vector<std::string> spans = code_spans(paragraph_[k]);
      const std::size_t line = paragraph_line_ + k;
      if (spans.size() < 2 || !starts_with(spans[0], "{")) {
        reference_.problems.push_back(where(line) + ": a try not in the form \"- `REQUEST`: `REFUSAL`\"");
        continue;
      }
      ReferenceExample example{line, spans[0], sender, false, spans[1]};
      reference_.walk.push_back({WalkStep::Kind::request, line, example, "", "", {}, {}});
      reference_.examples.push_back(std::move(example));
      ++found;
    }
    if (found == 0) reference_.problems.push_back(where(paragraph_line_) + ": a list of tries without a try");
  }

  // "Left out of the walk:" and a list of "- `REFUSAL`[, `REFUSAL`...]: WHY", one reason a line.
  void left_out() {
    using namespace reference_reading;
    for (std::size_t k = 0; k < paragraph_.size(); ++k) {
      std::string_view rest = paragraph_[k];
      if (!starts_with(rest, "- `")) continue;
      rest.remove_prefix(2);
      std::vector<std::string> texts;
      for (;;) {
        const std::size_t close = rest.find('`', 1);
        if (!starts_with(rest, "`") || close == std::string_view::npos) break;
        texts.emplace_back(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!starts_with(rest, ", `")) break;
        rest.remove_prefix(2);
      }
      if (texts.empty() || !starts_with(rest, ": ") || rest.size() == 2) {
        reference_.problems.push_back(where(paragraph_line_ + k) + ": a refusal left out not in the form "
                                      "\"- `REFUSAL`: WHY\"");
        continue;
      }
      for (std::string& text : texts) reference_.left_out[std::move(text)] = std::string(rest.substr(2));
    }
    if (reference_.left_out.empty()) {
      reference_.problems.push_back(where(paragraph_line_) + ": a list of refusals left out without one");
    }
  }

  void assign_refusals() {
    for (const reference_reading::RefusalList& list : lists_) {
      std::vector<std::string> commands = list.commands;
      if (list.before_commands) {
        const auto found = group_commands_.find(list.group);
        if (found != group_commands_.end()) {
          commands = found->second;
        } else {
          commands.assign(std::begin(brevane_protocol::REQUEST_COMMAND_NAMES),
                          std::end(brevane_protocol::REQUEST_COMMAND_NAMES));
        }
      }
      for (const std::string& command : commands) {
        reference_.refusals[command].insert(list.texts.begin(), list.texts.end());
      }
    }
  }

  std::vector<std::string> lines_;
  std::size_t i_ = 0;
  ProtocolReference reference_;
  std::vector<reference_reading::RefusalList> lists_;
  std::map<std::size_t, std::vector<std::string>> group_commands_;
  std::size_t group_ = 0;
  bool in_commands_ = false;
  std::vector<std::string> section_commands_;
  std::vector<std::string> paragraph_;
  std::size_t paragraph_line_ = 0;
};

inline ProtocolReference read_protocol_reference(const std::string& markdown) {
  return ProtocolReferenceReader(markdown).read();
}

inline ProtocolReference protocol_reference() {
  return read_protocol_reference(brevane_testing::read_file(kProtocolReference));
}

}  // namespace brevane_server::testing
