// A small declarative command-line parser. The program's rules (variables read once when the
// command is built, an empty variable counting as set, flag variables of exactly "true" or
// "false", no value joined to a flag, global options whose deepest command-line level wins
// instead of merging, short help on -h and long help on --help) differ from what general parsers
// do, so the rules are written out here once and every command is a table of `ArgDef`s.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::profile::cli {

enum class ValueKind { Text, Path, Flag, U16, U64, Choice };

struct ChoiceValue {
  std::string word;
  std::string help;
};

// One argument of one command. `id` is the field name; options have a `long_name`, positionals
// none (their position is their order among the command's positionals).
struct ArgDef {
  std::string id;
  std::string long_name;
  std::string value_name;
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::optional<std::string> default_value;
  std::optional<std::string> env_name;
  // The variable's content as read when the definition was built; absent when it was unset.
  std::optional<std::string> env_value;
  bool repeatable = false;
  std::optional<char> delimiter;
  bool global = false;
  std::vector<std::string> conflicts;
  std::vector<ChoiceValue> choices;
  std::string help;
  std::string long_help;  // empty: --help shows `help`

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::Flag; }
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  // Given no arguments at all, show this command's help as a usage error.
  bool help_when_bare = false;
  std::optional<std::string> version;  // root only
};

// Reads the variable of every argument that has one into `env_value`, recursively. `getenv` is
// injectable for tests; the default reads the process environment.
using EnvReader = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);
void capture_env(CommandDef& cmd, EnvReader read = process_env);

enum class ValueSource { CommandLine, Env, Default };

struct MatchedArg {
  std::vector<std::string> values;  // flags hold "true" or "false"
  ValueSource source = ValueSource::Default;
};

// What one command level of the command line resolved to.
struct Matches {
  std::map<std::string, MatchedArg> args;
  std::string sub_name;
  std::unique_ptr<Matches> sub;

  bool has(const std::string& id) const { return args.contains(id); }
  // Moves a value out; absent when the argument has none.
  std::optional<std::string> take_one(const std::string& id);
  std::vector<std::string> take_many(const std::string& id);
};

enum class ErrorKind {
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  EmptyValue,
  NoValueExpected,
  ArgumentConflict,
  ArgumentUsedMultiple,
  MissingRequired,
  MissingSubcommand,
  DisplayHelpOnMissing,
};

struct ParseError {
  ErrorKind kind;
  std::string message;    // without the "error: " lead
  std::string usage;      // "Usage: ..." line of the command the error belongs to
  std::string help_text;  // the help shown for DisplayHelpOnMissing

  // The full report for standard error.
  std::string render() const;
};

struct ParseOk {
  enum class What { Parsed, Help, Version } what = What::Parsed;
  std::string text;  // help or version output, newline-terminated
  Matches matches;
};

// Parses `args` (without the program name) against `root`. `prog` is shown in usage lines.
std::expected<ParseOk, ParseError> parse(const CommandDef& root, std::string_view prog,
                                         const std::vector<std::string>& args);

// Help output of the command at `path` (names below the root); `long_form` is --help.
std::string render_help(const CommandDef& root, std::string_view prog,
                        const std::vector<std::string>& path, bool long_form);

bool is_valid_utf8(std::string_view s);

}  // namespace torvi::profile::cli
