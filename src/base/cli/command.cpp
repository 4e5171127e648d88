// Builders and read access of the command tree.
#include "base/cli/command.hpp"

#include <algorithm>
#include <cstdlib>

namespace skav::cli {

ValueParser ValueParser::string() { return ValueParser{}; }

// The two words are stored as possible values too, so renderers and rejections can list them as
// they do enum names.
ValueParser ValueParser::boolean() {
  ValueParser p;
  p.kind = Kind::Bool;
  p.possible_values = {"true", "false"};
  return p;
}

// The upper limit is the smaller of `max` and what the width can hold: 16 bits with a max of 70000
// gives 65535. `min` is stored as given.
ValueParser ValueParser::unsigned_int(unsigned bits, std::uint64_t min, std::uint64_t max) {
  ValueParser p;
  p.kind = Kind::Unsigned;
  // Shifting a 64-bit one by 64 is undefined, so full width is handled apart; for 8 bits the shift
  // gives 256 - 1 = 255.
  const std::uint64_t width_max = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  p.umin = min;
  p.umax = std::min(max, width_max);
  // Kept beside umax so that a limit the caller chose can be told from one that merely follows
  // from the width.
  p.width_umax = width_max;
  return p;
}

ValueParser ValueParser::one_of(std::vector<std::string> names) {
  ValueParser p;
  p.kind = Kind::Enum;
  p.possible_values = std::move(names);
  return p;
}

ValueParser ValueParser::custom_fn(std::function<tl::expected<Value, std::string>(const std::string&)> fn) {
  ValueParser p;
  p.kind = Kind::Custom;
  p.custom = std::move(fn);
  return p;
}

namespace {
// These two actions default to one value per occurrence; the others default to none.
bool takes_value_action(ArgAction a) { return a == ArgAction::Set || a == ArgAction::Append; }
}  // namespace

Arg::Arg(std::string id) : id_(std::move(id)) {}

// Setters return an lvalue reference, so calls chain, and a chain handed to Command::arg is copied
// into the command. Calling a single-value setter again replaces the earlier value.
Arg& Arg::long_name(std::string name) {
  long_ = std::move(name);
  return *this;
}
Arg& Arg::short_name(char c) {
  short_ = c;
  return *this;
}
Arg& Arg::alias(std::string name) {
  aliases_.push_back(std::move(name));
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) {
  long_help_ = std::move(text);
  return *this;
}
Arg& Arg::action(ArgAction a) {
  action_ = a;
  return *this;
}
Arg& Arg::value_parser(ValueParser p) {
  parser_ = std::move(p);
  return *this;
}
// Adds to the list: a second call gives the argument two defaults and does not replace the first.
Arg& Arg::default_value(std::string text) {
  defaults_.push_back(std::move(text));
  return *this;
}
Arg& Arg::env(std::string var) {
  env_ = std::move(var);
  return *this;
}
Arg& Arg::hide_env_values(bool hide) {
  hide_env_values_ = hide;
  return *this;
}
Arg& Arg::required(bool r) {
  required_ = r;
  return *this;
}
Arg& Arg::global(bool g) {
  global_ = g;
  return *this;
}
Arg& Arg::hidden(bool h) {
  hidden_ = h;
  return *this;
}
// Once set, this pair overrides the counts that min_values() and max_values() would derive from
// the action, whichever of the two setters was called first.
Arg& Arg::num_args(std::size_t min, std::size_t max) {
  num_args_ = {min, max};
  return *this;
}
Arg& Arg::last(bool l) {
  last_ = l;
  return *this;
}
Arg& Arg::requires_arg(std::string id) {
  requires_.push_back(std::move(id));
  return *this;
}
Arg& Arg::conflicts_with(std::string id) {
  conflicts_.push_back(std::move(id));
  return *this;
}
Arg& Arg::group(std::string group_id) {
  groups_.push_back(std::move(group_id));
  return *this;
}

// Needs both a storing action and room for a value: Set with num_args(0, 0) takes none, and
// neither does a flag action, whatever num_args says.
bool Arg::takes_value() const {
  switch (action_) {
    case ArgAction::Set:
    case ArgAction::Append: return max_values() > 0;
    default: return false;
  }
}

std::size_t Arg::min_values() const {
  if (num_args_) return num_args_->first;
  return takes_value_action(action_) ? 1 : 0;
}

std::size_t Arg::max_values() const {
  if (num_args_) return num_args_->second;
  return takes_value_action(action_) ? 1 : 0;
}

// The name comes back without angle brackets. Going through unsigned char matters because toupper
// is undefined for negative values other than EOF. An id `max-count` becomes `MAX-COUNT`.
std::string Arg::display_value_name() const {
  if (value_name_) return *value_name_;
  std::string up = id_;
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return up;
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::after_help(std::string text) {
  after_help_ = std::move(text);
  return *this;
}
Command& Command::after_long_help(std::string text) {
  after_long_help_ = std::move(text);
  return *this;
}
Command& Command::exit_status(std::string text) {
  exit_status_ = std::move(text);
  return *this;
}
// Sections keep the order they were added in, and a repeated title makes a second section.
Command& Command::man_section(std::string title, std::string text) {
  man_sections_.emplace_back(std::move(title), std::move(text));
  return *this;
}
Command& Command::version(std::string v) {
  version_ = std::move(v);
  return *this;
}
Command& Command::subcommand_required(bool r) {
  subcommand_required_ = r;
  return *this;
}
Command& Command::arg_required_else_help(bool r) {
  arg_required_else_help_ = r;
  return *this;
}
Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
// The child is held by value, so finish building it first: later changes to the caller's own
// object do not reach the tree.
Command& Command::subcommand(Command c) {
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::bin_name(std::string name) {
  bin_name_ = std::move(name);
  return *this;
}
Command& Command::hide(bool h) {
  hidden_ = h;
  return *this;
}

// Looks at direct children only, by exact name. The pointer goes into the vector, so adding
// another subcommand may leave it dangling.
const Command* Command::find_subcommand(const std::string& name) const {
  for (const auto& c : subcommands_)
    if (c.get_name() == name) return &c;
  return nullptr;
}

// Searches by id, not by long name or alias, and only this command's own arguments: a global one
// declared on a parent is not found here. The first match wins, and the pointer lasts only until
// the argument list changes.
const Arg* Command::find_arg(const std::string& id) const {
  for (const auto& a : args_)
    if (a.id() == id) return &a;
  return nullptr;
}

const std::string& Command::get_bin_name() const { return bin_name_ ? *bin_name_ : name_; }

}  // namespace skav::cli
