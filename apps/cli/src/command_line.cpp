// The client's command line: options, the help text, the command table and the readers of
// single arguments.
#include "command_line.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "navigation.hpp"
#include "ship_class.hpp"

namespace brevane {

using brevane_protocol::Destination;
using brevane_protocol::Error;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::ShipClass;
using brevane_protocol::Status;
using brevane_protocol::Vec3;

// Printed as is by -h and --help. The command words and the ranges it quotes (1-300, the 60 s
// default) are written out by hand. A word added to COMMAND_TABLE, or a changed constant below,
// needs its line here updated too; nothing ties the two together.
const std::string_view HELP_TEXT =
    "Brevane command client\n"
    "\n"
    "brevane [--server HOST:PORT] [--pilot NAME] [--credentials PATH] COMMAND\n"
    "\n"
    "Commands:\n"
    "  status                 Read the live universe\n"
    "  connect                Create a pilot or resume with saved credentials\n"
    "  inventory              Read your ships, station storage and corporation\n"
    "  board HULL             Board pioneer|prospector|hauler|vanguard at its station\n"
    "  deposit UNITS          Move cargo ore into local personal storage\n"
    "  withdraw UNITS         Move local personal ore into active cargo\n"
    "  corp-create NAME       Create a corporation (letters, digits, _ or -)\n"
    "  corp-invite PILOT      Owner invites an existing pilot\n"
    "  corp-accept NAME       Accept a corporation invitation\n"
    "  corp-deposit UNITS     Deposit cargo ore into local corporation storage\n"
    "  corp-withdraw UNITS    Owner withdraws local corporation ore\n"
    "  undock                 Leave the current station\n"
    "  warp belt|station|gate:ID Begin distance-based warp (2s warmup)\n"
    "  dock                   Dock at the station\n"
    "  mine [SECONDS]         Run module 0 on locked target (default 60s)\n"
    "  lock ASTEROID_ID       Acquire and wait for a specific asteroid lock\n"
    "  unlock                 Cancel acquisition or release target\n"
    "  extract ID [SECONDS]   Run module 0 on locked asteroid (default 60s)\n"
    "  stop-mining [MODULE]    Stop module 0 or 1 immediately\n"
    "  jump GATE_ID           Jump through a nearby local gate\n"
    "  stop                   Stop manual navigation\n"
    "  approach TARGET SECS   Approach station, belt or pilot:NAME\n"
    "  orbit TARGET METERS SECS   Orbit for 1-300 seconds\n"
    "  range TARGET METERS SECS   Keep distance for 1-300 seconds\n"
    "  fly X Y Z SECS         Fly to meter coordinates for 1-300 seconds\n"
    "  sell UNITS PRICE       Escrow ore in a sell order\n"
    "  buy ORDER_ID UNITS     Buy ore from another pilot\n"
    "  cancel ORDER_ID        Cancel your order and reclaim ore\n"
    "  export PATH            Save an economic audit export\n"
    "\n"
    "Commands return JSON snapshots. Credentials are saved locally with restricted\n"
    "permissions. Keep that file to resume the same pilot. This prototype uses\n"
    "unencrypted TCP: keep it on loopback or an authenticated private tunnel.\n";

namespace {

// Inclusive bounds on the seconds read_duration takes for approach, orbit, range and fly. Its
// error text spells out "1-300", so changing these means changing that message too.
constexpr std::uint64_t MIN_NAVIGATION_SECONDS = 1;
constexpr std::uint64_t MAX_NAVIGATION_SECONDS = 300;
// Inclusive bounds for mine and extract. DEFAULT_MINING_SECONDS is used when the seconds argument
// is absent, and it must stay inside these bounds or those commands always fail.
constexpr std::uint64_t MIN_MINING_SECONDS = 1;
constexpr std::uint64_t MAX_MINING_SECONDS = 3600;
constexpr std::uint64_t DEFAULT_MINING_SECONDS = 60;
// Module ids must be below this so they fit the std::uint8_t that StopMining takes. The largest
// accepted id is 255.
constexpr std::uint64_t MODULE_ID_LIMIT = 256;

// Returned both when the target argument is missing and when it matches no form.
constexpr std::string_view TARGET_FORMS = "target must be station, belt, pilot:NAME, asteroid:ID or gate:ID";
constexpr std::string_view WARP_FORMS = "warp destination must be belt, station or gate:ID";

using Positional = std::vector<std::string>;

// The argument at `position` (the command word is position 0), or none past the end.
const std::string* argument_at(const Positional& positional, std::size_t position) {
  // Points into `positional`, so it stays valid only while that vector is neither destroyed nor
  // resized.
  return position < positional.size() ? &positional[position] : nullptr;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the count to the text's length, so a text shorter than the prefix just compares
  // unequal and nothing throws.
  return text.substr(0, prefix.size()) == prefix;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" and one or more decimal digits that fit 64 bits. The library converters are
// not used: they skip blanks and accept signs and bases this reader must refuse. The error's
// message is the cause; callers put their own message in front.
Result<std::uint64_t> parse_unsigned(std::string_view text) {
  // Examples: "" fails here, "+" fails with invalid digit, "-1" and " 5" fail on the first
  // character, and "+12" gives 12.
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  for (char c : digits) {
    // Every character is checked before any arithmetic. So "99999999999999999999x" reports an
    // invalid digit rather than an overflow.
    if (!is_digit(c)) return Error("invalid digit found in string");
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit stays within max exactly when value <= floor((max-digit)/10). With value
    // 1844674407370955161, digit 5 passes and gives max itself. Digit 6 gives a bound of
    // 1844674407370955160 and fails.
    if (value > (max - digit) / 10) return Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// `lower` must already be lowercase; only ASCII A-Z in `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Length of the run of digits starting at `from`, or 0 when `from` is at the end or not on a
// digit.
std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

// Whether `text` (sign already removed) is digits with an optional point and fraction, at least
// one digit in all, then an optional exponent with its own optional sign and digits.
bool is_decimal_literal(std::string_view text) {
  // Examples: "1." and ".5" pass, "." fails for having no digit, "1e" fails for an empty exponent,
  // "1e+5" passes, and "0x10" and "1e5.0" fail on trailing characters.
  std::size_t i = 0;
  const std::size_t whole = count_digits(text, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = count_digits(text, i);
    i += fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = count_digits(text, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

// A decimal floating-point number, or inf, infinity or nan in any case, each with an optional
// sign. The text is checked here in full so that strtod only ever sees the plain decimal form.
Result<double> parse_float(std::string_view text) {
  // `negative` only matters for infinity. "-nan" is accepted but yields a plain quiet NaN, since
  // the sign is dropped.
  if (text.empty()) return Error("cannot parse float from empty string");
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    const double infinity = std::numeric_limits<double>::infinity();
    return negative ? -infinity : infinity;
  }
  // inf and nan are accepted here, but read_number, the only caller in this file, refuses anything
  // not finite.
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_literal(body)) return Error("invalid float literal");
  // The client never leaves the C locale, so the point is always ".". Out-of-range values come
  // back as infinity or as the nearest tiny value, as a correctly rounded parse gives them.
  const std::string terminated(text);
  return std::strtod(terminated.c_str(), nullptr);
}

// Reads the argument at `position` as a count. A missing argument and an unparsable one give
// different messages.
Result<std::uint64_t> read_unsigned(const Positional& positional, std::size_t position) {
  const std::string* text = argument_at(positional, position);
  if (text == nullptr) return Error("missing numeric argument");
  Result<std::uint64_t> value = parse_unsigned(*text);
  if (!value.ok()) return std::move(value).error().context("expected nonnegative integer");
  return value;
}

// Refuses infinity and NaN, whether typed ("fly inf 0 0 10") or reached by overflow ("1e400").
// Negative values and zero pass.
Result<double> read_number(const Positional& positional, std::size_t position) {
  const std::string* text = argument_at(positional, position);
  if (text == nullptr) return Error("missing coordinate or distance");
  Result<double> value = parse_float(*text);
  if (!value.ok()) return std::move(value).error().context("expected a number");
  if (!std::isfinite(*value)) return Error("coordinates and distances must be finite");
  return value;
}

// The id behind a prefix such as "gate:", with `message` in front of the integer reader's cause.
Result<std::uint64_t> read_prefixed_id(std::string_view rest, std::string_view message) {
  Result<std::uint64_t> id = parse_unsigned(rest);
  if (!id.ok()) return std::move(id).error().context(std::string(message));
  return id;
}

// The target is always argument 1. Exact words are tried before prefixes. A pilot name is taken as
// typed, colons included. A bare "pilot:" matches no prefix branch and ends in the TARGET_FORMS
// error.
Result<NavigationTarget> read_target(const Positional& positional) {
  const std::string* found = argument_at(positional, 1);
  if (found == nullptr) return Error(std::string(TARGET_FORMS));
  const std::string_view text = *found;
  if (text == "station") return NavigationTarget{NavigationTarget::Station{}};
  if (text == "belt") return NavigationTarget{NavigationTarget::Belt{}};
  constexpr std::string_view pilot = "pilot:";
  constexpr std::string_view asteroid = "asteroid:";
  constexpr std::string_view gate = "gate:";
  // The length test requires a non-empty name after "pilot:".
  if (starts_with(text, pilot) && text.size() > pilot.size()) {
    return NavigationTarget{NavigationTarget::Pilot{std::string(text.substr(pilot.size()))}};
  }
  if (starts_with(text, asteroid)) {
    BREVANE_ASSIGN_OR_RETURN(const std::uint64_t id,
                             read_prefixed_id(text.substr(asteroid.size()), "invalid asteroid ID"));
    return NavigationTarget{NavigationTarget::Asteroid{id}};
  }
  if (starts_with(text, gate)) {
    BREVANE_ASSIGN_OR_RETURN(const std::uint64_t id, read_prefixed_id(text.substr(gate.size()), "invalid gate ID"));
    return NavigationTarget{NavigationTarget::Gate{id}};
  }
  return Error(std::string(TARGET_FORMS));
}

// Like read_target but with only three forms, so "pilot:NAME" and "asteroid:ID" are refused here.
Result<Destination> read_destination(const Positional& positional) {
  const std::string* found = argument_at(positional, 1);
  if (found == nullptr) return Error(std::string(WARP_FORMS));
  const std::string_view text = *found;
  if (text == "station") return Destination{Destination::Station{}};
  if (text == "belt") return Destination{Destination::Belt{}};
  constexpr std::string_view gate = "gate:";
  if (starts_with(text, gate)) {
    BREVANE_ASSIGN_OR_RETURN(const std::uint64_t id, read_prefixed_id(text.substr(gate.size()), "invalid gate ID"));
    return Destination{Destination::Gate{id}};
  }
  return Error(std::string(WARP_FORMS));
}

// Only the four starter hulls can be named on the command line.
Result<ShipClass> read_hull(const Positional& positional) {
  // An exact, case-sensitive match against each hull's protocol name. A missing argument and an
  // unknown name give the same error.
  const std::string* text = argument_at(positional, 1);
  if (text != nullptr) {
    for (ShipClass hull : {ShipClass::pioneer, ShipClass::prospector, ShipClass::hauler, ShipClass::vanguard}) {
      if (*text == brevane_protocol::ship_class_name(hull)) return hull;
    }
  }
  return Error("board needs pioneer, prospector, hauler or vanguard");
}

Result<std::uint8_t> read_module(const Positional& positional) {
  // An absent argument means module 0.
  if (argument_at(positional, 1) == nullptr) return std::uint8_t{0};
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t module, read_unsigned(positional, 1));
  // Example: "stop-mining 256" fails here, while "stop-mining 255" and "stop-mining 1" pass.
  if (module >= MODULE_ID_LIMIT) {
    return Error("invalid module ID").caused_by("out of range integral type conversion attempted");
  }
  return static_cast<std::uint8_t>(module);
}

// Takes argument 1 as typed, an empty string included; later arguments are not examined.
Result<std::string> read_text(const Positional& positional, std::string_view missing) {
  const std::string* text = argument_at(positional, 1);
  if (text == nullptr) return Error(std::string(missing));
  return *text;
}

// The duration a word waits, read before its other arguments so that a bad duration is the
// error reported even when other arguments are bad too.
Status read_duration(const Positional& positional, std::string_view word, Command& command) {
  // Where each word keeps its seconds: approach TARGET SECS at 2, orbit and range TARGET METERS
  // SECS at 3, fly X Y Z SECS at 4. Zero marks a word with no navigation wait.
  std::size_t navigation_position = 0;
  if (word == "approach") navigation_position = 2;
  if (word == "orbit" || word == "range") navigation_position = 3;
  if (word == "fly") navigation_position = 4;
  if (navigation_position != 0) {
    // For navigation words the seconds are required, so a missing one fails with "missing numeric
    // argument".
    BREVANE_ASSIGN_OR_RETURN(const std::uint64_t seconds, read_unsigned(positional, navigation_position));
    // Example: "orbit station 500 301" and "orbit station 500 0" both fail here, before the target
    // or radius is read.
    if (seconds < MIN_NAVIGATION_SECONDS || seconds > MAX_NAVIGATION_SECONDS) {
      return Error("navigation duration must be 1-300 seconds");
    }
    command.wait = Wait::navigation;
    command.wait_seconds = seconds;
    return brevane_protocol::ok_status();
  }

  std::size_t mining_position = 0;
  if (word == "mine") mining_position = 1;
  if (word == "extract") mining_position = 2;
  if (mining_position != 0) {
    // mine SECONDS sits at 1 and extract ID SECONDS at 2; an absent argument keeps the 60 s
    // default.
    std::uint64_t seconds = DEFAULT_MINING_SECONDS;
    if (argument_at(positional, mining_position) != nullptr) {
      BREVANE_ASSIGN_OR_RETURN(seconds, read_unsigned(positional, mining_position));
    }
    // An explicit 0 is refused, while the default always passes.
    if (seconds < MIN_MINING_SECONDS || seconds > MAX_MINING_SECONDS) {
      return Error("mining duration must be 1-3600 seconds; yield is server-defined");
    }
    command.wait = Wait::mining;
    command.wait_seconds = seconds;
  }
  return brevane_protocol::ok_status();
}

// Takes the mode's alternative rather than a whole mode: moving a NavigationMode through a
// by-value parameter trips a false maybe-uninitialized warning in GCC 12.
template <class Mode>
Request navigate(Mode mode) {
  // Wraps the alternative into a NavigationMode and that into a Navigate request.
  return Request{Request::Navigate{NavigationMode{std::move(mode)}}};
}

// One row of the command table: reads the word's arguments into `command.request` (and the
// few other fields some words set).
using ReadArguments = Status (*)(const Positional& positional, Command& command);

// needs_pilot is copied into Command::needs_pilot. Only status and export have it false.
struct CommandEntry {
  std::string_view word;
  bool needs_pilot;
  ReadArguments read;
};

// Stores the request and always succeeds, so each row's reader can end with `return send(...)`.
Status send(Command& command, Request request) {
  command.request = std::move(request);
  return brevane_protocol::ok_status();
}

// Shared by status, connect and inventory; their rows differ only in word and needs_pilot.
Status send_snapshot(const Positional&, Command& command) { return send(command, Request::Snapshot{}); }

// Captureless lambdas convert to ReadArguments, which lets the table be constexpr. Lookup is by
// exact word and the first match wins, so a repeated word's later row would never run. Readers
// look only at the positions they need; only export checks the count.
constexpr CommandEntry COMMAND_TABLE[] = {
    {"status", false, send_snapshot},
    {"connect", true, send_snapshot},
    {"inventory", true, send_snapshot},
    {"board", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const ShipClass hull, read_hull(p));
       return send(c, Request::SelectShip{hull});
     }},
    {"deposit", true,
     [](const Positional& p, Command& c) -> Status {
       // Zero units passes this reader; only the 64-bit range is checked.
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 1));
       return send(c, Request::DepositOre{units});
     }},
    {"withdraw", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 1));
       return send(c, Request::WithdrawOre{units});
     }},
    {"corp-create", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(std::string name, read_text(p, "corp-create needs a corporation name"));
       return send(c, Request::CreateCorporation{std::move(name)});
     }},
    {"corp-invite", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(std::string pilot, read_text(p, "corp-invite needs a pilot name"));
       return send(c, Request::InviteCorporation{std::move(pilot)});
     }},
    {"corp-accept", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(std::string name, read_text(p, "corp-accept needs a corporation name"));
       return send(c, Request::AcceptCorporation{std::move(name)});
     }},
    {"corp-deposit", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 1));
       return send(c, Request::DepositCorporationOre{units});
     }},
    {"corp-withdraw", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 1));
       return send(c, Request::WithdrawCorporationOre{units});
     }},
    {"undock", true, [](const Positional&, Command& c) { return send(c, Request::Undock{}); }},
    {"warp", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(Destination destination, read_destination(p));
       return send(c, Request::Warp{std::move(destination)});
     }},
    {"dock", true, [](const Positional&, Command& c) { return send(c, Request::Dock{}); }},
    // The target is only known from the snapshot taken after connecting; module 0 is fixed.
    {"mine", true,
     [](const Positional&, Command& c) {
       // The request is StartMining for module 0. target_from_lock marks its target as still to be
       // taken from the pilot's lock.
       c.target_from_lock = true;
       return send(c, Request::StartMining{0, 0});
     }},
    {"lock", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t id, read_unsigned(p, 1));
       // The lock wait takes no seconds from the command line, so wait_seconds stays 0 here.
       c.wait = Wait::lock;
       return send(c, Request::LockAsteroid{id});
     }},
    {"unlock", true, [](const Positional&, Command& c) { return send(c, Request::UnlockTarget{}); }},
    {"extract", true,
     [](const Positional& p, Command& c) -> Status {
       // The asteroid id is argument 1; the optional seconds at 2 were already read by
       // read_duration.
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t id, read_unsigned(p, 1));
       return send(c, Request::StartMining{0, id});
     }},
    {"stop-mining", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint8_t module, read_module(p));
       return send(c, Request::StopMining{module});
     }},
    {"jump", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t gate, read_unsigned(p, 1));
       return send(c, Request::Jump{gate});
     }},
    {"stop", true, [](const Positional&, Command& c) { return send(c, navigate(NavigationMode::Stop{})); }},
    {"approach", true,
     [](const Positional& p, Command& c) -> Status {
       // The target is argument 1; the required seconds at 2 were already checked.
       BREVANE_ASSIGN_OR_RETURN(NavigationTarget target, read_target(p));
       return send(c, navigate(NavigationMode::Approach{std::move(target)}));
     }},
    {"orbit", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(NavigationTarget target, read_target(p));
       // Any finite radius passes, zero and negative ones too; the seconds at 3 were checked
       // earlier.
       BREVANE_ASSIGN_OR_RETURN(const double radius, read_number(p, 2));
       return send(c, navigate(NavigationMode::Orbit{std::move(target), radius}));
     }},
    {"range", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(NavigationTarget target, read_target(p));
       BREVANE_ASSIGN_OR_RETURN(const double distance, read_number(p, 2));
       return send(c, navigate(NavigationMode::KeepRange{std::move(target), distance}));
     }},
    {"fly", true,
     [](const Positional& p, Command& c) -> Status {
       // X, Y and Z come from arguments 1 to 3, and the first bad one stops the loop. Example:
       // "fly 0 1e3 -5 30" gives {0, 1000, -5} and a 30 s navigation wait.
       Vec3 position{};
       for (std::size_t axis = 0; axis < position.size(); ++axis) {
         BREVANE_ASSIGN_OR_RETURN(position[axis], read_number(p, axis + 1));
       }
       return send(c, navigate(NavigationMode::FlyTo{position}));
     }},
    {"sell", true,
     [](const Positional& p, Command& c) -> Status {
       // Units and price are both plain 64-bit counts with no further limit here.
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 1));
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t price, read_unsigned(p, 2));
       return send(c, Request::PlaceSell{units, price});
     }},
    {"buy", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t order, read_unsigned(p, 1));
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t units, read_unsigned(p, 2));
       return send(c, Request::Buy{order, units});
     }},
    {"cancel", true,
     [](const Positional& p, Command& c) -> Status {
       BREVANE_ASSIGN_OR_RETURN(const std::uint64_t order, read_unsigned(p, 1));
       return send(c, Request::CancelSell{order});
     }},
    {"export", false,
     [](const Positional& p, Command& c) -> Status {
       // The only row that checks the count: the word plus exactly one path. So "export a b" is
       // refused. The path is stored as typed.
       if (p.size() != 2) return Error("export needs a destination path");
       c.export_path = p[1];
       return send(c, Request::ExportLedger{});
     }},
};

// Linear search over the table; nullptr for an unknown word.
const CommandEntry* find_command(std::string_view word) {
  for (const CommandEntry& entry : COMMAND_TABLE) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

// The value of an option is the next argument, whatever it looks like.
Status take_option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view missing,
                         std::string& value) {
  // `i` indexes the option, and its value is the next argument even if it starts with "-".
  // Example: "--server --pilot" sets the server to "--pilot". Advancing `i` here makes the loop's
  // ++i skip the value.
  if (i + 1 >= args.size()) return Error(std::string(missing));
  ++i;
  value = args[i];
  return brevane_protocol::ok_status();
}

// Reads options up to the command word; sets `help` and stops at -h or --help.
Status read_options(const std::vector<std::string>& args, Options& options, bool& help) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before `positional` is filled, so nothing after -h is examined.
    if (arg == "-h" || arg == "--help") {
      help = true;
      return brevane_protocol::ok_status();
    }
    if (arg == "--server") {
      // A repeated option overwrites the earlier value.
      BREVANE_TRY(take_option_value(args, i, "--server needs HOST:PORT", options.server));
    } else if (arg == "--pilot") {
      std::string value;
      BREVANE_TRY(take_option_value(args, i, "--pilot needs a name", value));
      options.pilot = std::move(value);
    } else if (arg == "--credentials") {
      std::string value;
      BREVANE_TRY(take_option_value(args, i, "--credentials needs a path", value));
      options.credentials_path = std::move(value);
    } else if (starts_with(arg, "-")) {
      return Error("unknown option: " + arg);
    } else {
      break;
    }
  }
  // `i` is the command word's index, or args.size() when there is none, which leaves `positional`
  // empty.
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return brevane_protocol::ok_status();
}

}  // namespace

// The order matters: options first, then help, the default word, the duration, the table lookup,
// and last the word's own reader.
Result<Invocation> parse_command_line(const std::vector<std::string>& args) {
  Invocation invocation;
  BREVANE_TRY(read_options(args, invocation.options, invocation.help));
  // A fresh Invocation, so options read before -h, such as --server, are dropped.
  if (invocation.help) return Invocation{.help = true, .options = {}, .command = {}};

  const Positional& positional = invocation.options.positional;
  Command& command = invocation.command;
  // With no positional arguments the word stays "status", Command's default. So a bare "brevane"
  // sends a Snapshot.
  if (!positional.empty()) command.word = positional.front();

  // Runs before the lookup: an unknown word matches no duration branch and passes, and the lookup
  // then reports it. A bad duration is reported before any other bad argument.
  BREVANE_TRY(read_duration(positional, command.word, command));
  const CommandEntry* entry = find_command(command.word);
  if (entry == nullptr) return Error("unknown command '" + command.word + "'; see --help");
  command.needs_pilot = entry->needs_pilot;
  // The reader fills `request` and any extra fields its word sets.
  BREVANE_TRY(entry->read(positional, command));
  return invocation;
}

}  // namespace brevane
