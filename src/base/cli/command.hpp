// A declarative command tree, its matcher and its renderers (help, usage,
// errors, shell completions, man page). One tree definition serves all of
// them. The model follows the familiar shape of builder-style argument
// parsers: a Command holds Args and sub-Commands; matching yields ArgMatches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace skav::cli {

// What an occurrence of an argument does to its matches.
enum class ArgAction {
  Set,      // stores one value (per occurrence of num_args); at most one occurrence
  Append,   // appends the value(s) of every occurrence
  SetTrue,  // boolean flag, false when absent
  Count,    // counts occurrences (-vv counts 2), saturating at 255
  Help,     // prints help, status 0
  Version,  // prints version, status 0
};

// A typed value produced by a value parser.
using Value = std::variant<std::string, bool, std::uint64_t>;

enum class ErrorKind {
  InvalidValue,       // "invalid value 'X' for '--opt <V>'"
  UnknownArgument,    // "unexpected argument 'X' found"
  InvalidSubcommand,  // "unrecognized subcommand 'X'"
  NoEquals,
  ValueValidation,  // a custom parser's failure, its message shown
  TooManyValues,
  TooFewValues,
  WrongNumberOfValues,
  ArgumentConflict,         // "the argument 'A' cannot be used with 'B'"
  MissingRequiredArgument,  // "the following required arguments were not provided:"
  MissingSubcommand,        // "a subcommand is required but one was not provided"
  InvalidUtf8,
  DisplayHelp,                               // help requested: stdout, status 0
  DisplayVersion,                            // version requested: stdout, status 0
  DisplayHelpOnMissingArgumentOrSubcommand,  // bare command: help on stderr, status 2
  Format,                                    // a record-mapping error with a free message
};

// A parse error, rendered against the command tree it arose in.
struct Error {
  ErrorKind kind = ErrorKind::Format;
  // The full rendered text as the parser prints it (for Display* kinds, the
  // help or version text).
  std::string rendered;
  // The bare message (without "error: " and usage), for tests and mapping.
  std::string message;

  // 0 for help/version, 2 otherwise.
  int exit_code() const;
  // Help and version go to stdout; everything else to stderr.
  bool use_stderr() const;
  // Prints `rendered` on the right stream and returns exit_code().
  int print() const;
};

// Turns one command-line word into a typed value, or a message that the
// matcher wraps as an invalid-value error. Possible values, when given, are
// shown in help, completions and the man page, and listed in the rejection.
struct ValueParser {
  enum class Kind { String, Bool, Unsigned, Enum, Custom };
  Kind kind = Kind::String;
  std::uint64_t umin = 0, umax = UINT64_MAX;  // Unsigned range, both ends included
  // The range of the number's width, which a refusal never names.
  std::uint64_t width_umax = UINT64_MAX;
  std::vector<std::string> possible_values;  // Enum names in declaration order
  // Custom: returns the value or the message of a ValueValidation error.
  std::function<tl::expected<Value, std::string>(const std::string&)> custom;
  // Completion hint for value paths (files, directories) — shells only.
  // PageName: a page of the program's vault, offered from `<program> list`
  // (every shell).
  enum class Hint { Unknown, FilePath, DirPath, AnyPath, CommandName, Hostname, Url, PageName };
  Hint hint = Hint::Unknown;

  static ValueParser string();
  static ValueParser boolean();  // "true"/"false" (env values: see matcher)
  // Unsigned integer of `bits` width (8, 16, 32, 64) in [min, max].
  static ValueParser unsigned_int(unsigned bits, std::uint64_t min = 0, std::uint64_t max = UINT64_MAX);
  static ValueParser one_of(std::vector<std::string> names);
  static ValueParser custom_fn(std::function<tl::expected<Value, std::string>(const std::string&)> fn);
  ValueParser& with_hint(Hint h) {
    hint = h;
    return *this;
  }
};

class Arg {
 public:
  explicit Arg(std::string id);

  // An Arg with neither long nor short name is positional, indexed in the
  // order positionals are added to the command.
  Arg& long_name(std::string name);
  Arg& short_name(char c);
  Arg& alias(std::string hidden_long_name);  // a hidden second long name
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  Arg& action(ArgAction a);
  Arg& value_parser(ValueParser p);
  Arg& default_value(std::string text);
  Arg& env(std::string var);
  Arg& hide_env_values(bool hide = true);  // show the variable, never its value
  Arg& required(bool r = true);
  Arg& global(bool g = true);
  Arg& hidden(bool h = true);
  // Number of values per occurrence: (1,1) by default for Set/Append,
  // (0,0) for flags; max SIZE_MAX for "one or more".
  Arg& num_args(std::size_t min, std::size_t max);
  Arg& last(bool l = true);           // positional only after "--"
  Arg& requires_arg(std::string id);  // given => `id` must be present too
  Arg& conflicts_with(std::string id);
  Arg& group(std::string group_id);

  // Read access for the matcher and renderers.
  const std::string& id() const { return id_; }
  const std::optional<std::string>& get_long() const { return long_; }
  std::optional<char> get_short() const { return short_; }
  const std::vector<std::string>& get_aliases() const { return aliases_; }
  const std::string& get_help() const { return help_; }
  const std::optional<std::string>& get_long_help() const { return long_help_; }
  ArgAction get_action() const { return action_; }
  const ValueParser& get_value_parser() const { return parser_; }
  const std::vector<std::string>& get_default_values() const { return defaults_; }
  const std::optional<std::string>& get_env() const { return env_; }
  bool is_hide_env_values() const { return hide_env_values_; }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  bool is_hidden() const { return hidden_; }
  bool is_positional() const { return !long_ && !short_; }
  bool takes_value() const;
  std::size_t min_values() const;
  std::size_t max_values() const;
  bool is_last() const { return last_; }
  const std::vector<std::string>& get_requires() const { return requires_; }
  const std::vector<std::string>& get_conflicts() const { return conflicts_; }
  const std::vector<std::string>& get_groups() const { return groups_; }
  // The value name as shown in usage: "<VALUE_NAME>" or the id upper-cased.
  std::string display_value_name() const;

 private:
  std::string id_;
  std::optional<std::string> long_;
  std::optional<char> short_;
  std::vector<std::string> aliases_;
  std::optional<std::string> value_name_;
  std::string help_;
  std::optional<std::string> long_help_;
  ArgAction action_ = ArgAction::Set;
  ValueParser parser_;
  std::vector<std::string> defaults_;
  std::optional<std::string> env_;
  bool hide_env_values_ = false;
  bool required_ = false;
  bool global_ = false;
  bool hidden_ = false;
  std::optional<std::pair<std::size_t, std::size_t>> num_args_;
  bool last_ = false;
  std::vector<std::string> requires_;
  std::vector<std::string> conflicts_;
  std::vector<std::string> groups_;
};

// A named set of arguments: at most one of them (unless `multiple`), and at
// least one when `required`.
struct ArgGroup {
  std::string id;
  std::vector<std::string> args;
  bool required = false;
  bool multiple = false;
  std::vector<std::string> conflicts;  // ids of args or groups
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& after_help(std::string text);
  Command& after_long_help(std::string text);
  // What the exit statuses mean, ending the help of this command and of
  // every command below it that has none of its own.
  Command& exit_status(std::string text);
  // A section of its own in the man page (title in capitals), after the
  // after-help.
  Command& man_section(std::string title, std::string text);
  Command& version(std::string v);  // adds -V/--version on this command only
  Command& subcommand_required(bool r = true);
  Command& arg_required_else_help(bool r = true);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);
  Command& bin_name(std::string name);  // program name shown in usage
  Command& hide(bool h = true);

  const std::string& get_name() const { return name_; }
  const std::string& get_about() const { return about_; }
  const std::optional<std::string>& get_long_about() const { return long_about_; }
  const std::optional<std::string>& get_after_help() const { return after_help_; }
  const std::optional<std::string>& get_after_long_help() const { return after_long_help_; }
  const std::optional<std::string>& get_version() const { return version_; }
  const std::optional<std::string>& get_exit_status() const { return exit_status_; }
  const std::vector<std::pair<std::string, std::string>>& get_man_sections() const { return man_sections_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_arg_required_else_help() const { return arg_required_else_help_; }
  bool is_hidden() const { return hidden_; }
  const std::vector<Arg>& get_args() const { return args_; }
  const std::vector<ArgGroup>& get_groups() const { return groups_; }
  const std::vector<Command>& get_subcommands() const { return subcommands_; }
  const Command* find_subcommand(const std::string& name) const;
  const Arg* find_arg(const std::string& id) const;
  const std::string& get_bin_name() const;

 private:
  std::string name_;
  std::string about_;
  std::optional<std::string> long_about_;
  std::optional<std::string> after_help_;
  std::optional<std::string> after_long_help_;
  std::optional<std::string> version_;
  std::optional<std::string> exit_status_;
  std::vector<std::pair<std::string, std::string>> man_sections_;
  std::optional<std::string> bin_name_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool hidden_ = false;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
};

// Where an argument's value came from.
enum class ValueSource { DefaultValue, EnvVariable, CommandLine };

// The result of matching one command level.
class ArgMatches {
 public:
  // Typed single values; nullopt when absent. Throws nothing: a type mismatch
  // between definition and lookup is an internal fault and aborts.
  std::optional<std::string> get_string(const std::string& id) const;
  std::optional<std::uint64_t> get_unsigned(const std::string& id) const;
  std::optional<bool> get_bool(const std::string& id) const;
  // Counters: 0 when absent.
  std::uint8_t get_count(const std::string& id) const;
  // All values of a list argument, in the order given; empty when absent.
  std::vector<std::string> get_many_strings(const std::string& id) const;

  bool contains(const std::string& id) const;  // has a value (any source)
  std::optional<ValueSource> value_source(const std::string& id) const;

  // The matched subcommand: name and its matches; nullptr when none.
  const std::string* subcommand_name() const;
  const ArgMatches* subcommand_matches() const;

  // Mutators for the matcher (and tests that hand-build matches).
  void set_values(const std::string& id, std::vector<Value> values, ValueSource src);
  void set_subcommand(std::string name, ArgMatches m);

 private:
  struct Entry {
    std::vector<Value> values;
    ValueSource source = ValueSource::DefaultValue;
  };
  std::map<std::string, Entry> args_;
  std::optional<std::string> sub_name_;
  std::shared_ptr<ArgMatches> sub_matches_;
};

// Matches `args` (args[0] is the program path; its file name is the program
// name shown in usage) against `cmd`. Environment fallbacks are read here.
tl::expected<ArgMatches, Error> try_get_matches(const Command& cmd, const std::vector<std::string>& args);

// Rendering.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help);
// An error that arose outside the matcher (record mapping), formatted as the
// parser formats its own: "error: <message>\n\n<usage>\n\nFor more information, try '--help'.\n"
Error format_error(const Command& root, ErrorKind kind, std::string message);

// Shells known to the completion generator, in this order.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };
std::string generate_completion(const Command& root, Shell shell, const std::string& bin_name);
std::string generate_man_page(const Command& root);

}  // namespace skav::cli
