// Matching command-line words against the command tree.
//
// Words are consumed left to right; a subcommand name opens a new level. Each
// argument's values are stored at the level that defines it, so global
// options land in the matches of their owner (the root) wherever they were
// given. When all words are consumed, every level is completed from the
// innermost outwards: environment fallbacks, relations, required arguments,
// defaults.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>

#include "base/ascii.hpp"
#include "base/cli/command.hpp"
#include "base/cli/engine.hpp"
#include "base/text/utf8.hpp"

namespace skav::cli {
namespace {

using detail::arg_display;
using detail::Chain;

// The message does not repeat the bad bytes.
constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Values of one argument at its owner level.
struct Slot {
  std::vector<Value> values;
  ValueSource source = ValueSource::CommandLine;
  // Stays 0 for values from the environment or from defaults; env_fallback uses it to let the
  // command line win.
  std::size_t occurrences = 0;  // on the command line
  // The level whose words gave the last occurrence: an option may occur
  // once per command level, and a later level's occurrence wins.
  std::size_t given_at = SIZE_MAX;
};

// State of one command on the path, with the root at index 0. args and owner run in parallel: the
// values of args[j] go into the slots of levels_[owner[j]], keyed by argument id. The pointers
// lead into the command tree, which must outlive the match.
struct Level {
  Chain chain;
  std::vector<const Arg*> args;    // own args, then inherited globals
  std::vector<std::size_t> owner;  // the level that stores each of `args`
  std::vector<const Arg*> positionals;
  std::map<std::string, Slot> slots;
  std::size_t pos_index = 0;  // the positional receiving the next word
  // Goes back to 0 whenever pos_index moves.
  std::size_t pos_taken = 0;  // values it has taken so far
  // Once set, later words at this level are no longer tried as subcommand names.
  bool positional_seen = false;
  bool dashdash = false;  // "--" seen: only positionals follow
  bool given = false;     // some word matched at this level
  bool has_sub = false;
};

// A named option that may still take values from the following words. level is where it was typed
// and is used for error messages; owner is where its values are stored. The two differ for a
// global given after a subcommand.
struct Pending {
  std::size_t level;
  const Arg* arg;
  std::size_t owner;
  std::size_t taken;
};

// A lone "-" counts as an ordinary value, hence the size test.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// "-" and digits: a value of a number option, so that `--depth -1` meets
// the option's range rather than "a value is required".
// Why a number out of bounds is refused: the option's own range when it
// has one at both ends, else the one bound crossed, never a range up to
// the width of its type.
template <class N>
std::string out_of_bounds(N min, N max, bool own_range, bool below) {
  // With bounds 1 and 8 the text is "must be from 1 to 8"; with just an upper bound of 100 in the
  // way it is "must be at most 100".
  if (own_range) return "must be from " + std::to_string(min) + " to " + std::to_string(max);
  return below ? "must be at least " + std::to_string(min) : "must be at most " + std::to_string(max);
}

// "-12" matches, "-1x" and "-1.5" do not; the size test keeps a lone "-" out.
bool negative_number(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && w.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Numbers and the values of own parsers (durations): not free text, where
// "-1" could as well be a mistyped option.
bool numeric(const ValueParser& p) {
  return p.kind == ValueParser::Kind::Unsigned || p.kind == ValueParser::Kind::Custom;
}

std::string join_possible(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Unsigned decimal: optional "+", digits only.
tl::expected<std::uint64_t, std::string> parse_unsigned(const std::string& s) {
  if (s.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  // Overflow is noted but does not end the loop, so a bad character further on is still reported
  // as an invalid digit rather than as a number that is too large.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so v cannot wrap. For the last digit of 18446744073709551615 the
    // limit is 1844674407370955161, equal to v, and it passes; a final 6 lowers the limit by one
    // and overflows.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return tl::unexpected(std::string("number too large to fit in target type"));
  return v;
}

class Matcher {
 public:
  // Takes the program name from the last path component of the first word, so "/usr/bin/tool"
  // gives "tool"; a missing or empty first word leaves the command's own name. Both arguments are
  // referred to later and must outlive the matcher.
  Matcher(const Command& root, const std::vector<std::string>& args) : args_(args) {
    std::string program = root.get_bin_name();
    if (!args.empty() && !args[0].empty()) {
      std::string p = args[0];
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      const auto slash = p.find_last_of('/');
      program = text::decode_lossy(slash == std::string::npos ? p : p.substr(slash + 1));
    }
    // The root level exists from here on, which cur() and build() rely on.
    push_level(Chain{{&root}, program});
  }

  tl::expected<ArgMatches, Error> run() {
    // Word 0 is the program name and was used by the constructor.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      auto r = step(i);
      if (!r) return tl::unexpected(std::move(r.error()));
      if (*r) break;  // the rest of the words were consumed by the step
    }
    // An option at the very end has no next word to trigger this check, so a final "--depth"
    // without its value is caught here.
    if (auto e = close_pending()) return tl::unexpected(std::move(*e));
    // Counts down with an unsigned index: the test comes before the decrement, so it stops after
    // 0. An error in a subcommand is reported before one in its parents.
    for (std::size_t k = levels_.size(); k-- > 0;)
      if (auto e = complete(k)) return tl::unexpected(std::move(*e));
    return build();
  }

 private:
  const std::vector<std::string>& args_;
  // Adding a level at the end of a deque keeps references to the existing ones valid; step holds
  // such a reference while it opens a subcommand.
  std::deque<Level> levels_;
  // At most one option waits at a time: occur sets it, and step or close_pending clears it.
  std::optional<Pending> pending_;

  // Own arguments are entered before inherited globals, so the lookups, which stop at the first
  // hit, prefer a command's own option over a global of the same name. Levels and chain entries
  // grow together, which makes index k in the chain also the index of the owning level.
  void push_level(Chain chain) {
    Level l;
    const std::size_t self = levels_.size();
    for (const auto& a : chain.leaf().get_args()) {
      l.args.push_back(&a);
      l.owner.push_back(self);
      if (a.is_positional()) l.positionals.push_back(&a);
    }
    // Globals of every ancestor, found at the level that defines them.
    for (std::size_t k = 0; k + 1 < chain.cmds.size(); ++k)
      for (const auto& a : chain.cmds[k]->get_args())
        if (a.is_global() && !a.is_positional()) {
          l.args.push_back(&a);
          l.owner.push_back(k);
        }
    // Moved last, because the loops above still read the chain. The stored pointers refer to the
    // commands' arguments, not to the chain itself.
    l.chain = std::move(chain);
    levels_.push_back(std::move(l));
  }

  Level& cur() { return levels_.back(); }

  Error err(const Level& l, ErrorKind kind, std::string msg) {
    return detail::make_error(l.chain, kind, std::move(msg));
  }

  // ---- values -------------------------------------------------------------

  tl::expected<Value, Error> parse_value(const Level& l, const Arg& a, const std::string& raw) {
    const ValueParser& p = a.get_value_parser();
    const std::string shown = "'" + arg_display(a) + "'";
    // Checked before anything else, so the messages further down can quote the raw word as it is.
    // Options with a fixed list of values show that list instead of the general encoding message.
    if (!text::is_valid_utf8(raw)) {
      if (p.kind == ValueParser::Kind::Enum || p.kind == ValueParser::Kind::Bool)
        return tl::unexpected(err(l, ErrorKind::InvalidValue,
                                  "invalid value '" + text::decode_lossy(raw) + "' for " + shown +
                                      "\n  [possible values: " + join_possible(p.possible_values) + "]"));
      return tl::unexpected(err(l, ErrorKind::InvalidUtf8, kInvalidUtf8));
    }
    auto invalid = [&](const std::string& why) {
      return tl::unexpected(
          err(l, ErrorKind::ValueValidation, "invalid value '" + raw + "' for " + shown + ": " + why));
    };
    switch (p.kind) {
      case ValueParser::Kind::String: return Value{raw};
      case ValueParser::Kind::Bool:
      case ValueParser::Kind::Enum:
        // Names are compared exactly, including case.
        for (const auto& name : p.possible_values)
          if (name == raw) {
            if (p.kind == ValueParser::Kind::Bool) return Value{raw == "true"};
            return Value{raw};
          }
        return tl::unexpected(err(l, ErrorKind::InvalidValue,
                                  "invalid value '" + raw + "' for " + shown +
                                      "\n  [possible values: " + join_possible(p.possible_values) + "]"));
      case ValueParser::Kind::Unsigned: {
        // Both ends must be narrower than the type for the full range to be shown. Bounds 0 and
        // 100 do not qualify, so 101 is answered with "must be at most 100".
        const bool own_range = p.umin > 0 && p.umax < p.width_umax;
        // Tested before parse_unsigned, which would call the minus sign an invalid digit. A word
        // like "-0" is refused here as well.
        if (negative_number(raw)) return invalid(out_of_bounds(p.umin, p.umax, own_range, true));
        auto v = parse_unsigned(raw);
        if (!v) return invalid(v.error());
        if (*v < p.umin || *v > p.umax) return invalid(out_of_bounds(p.umin, p.umax, own_range, *v < p.umin));
        return Value{*v};
      }
      case ValueParser::Kind::Custom: {
        if (!p.custom) return Value{raw};
        auto v = p.custom(raw);
        if (!v) return invalid(v.error());
        return *v;
      }
    }
    return Value{raw};
  }

  // Parses one value and stores it.
  std::optional<Error> add_value(const Level& l, const Arg& a, std::size_t owner, const std::string& raw,
                                 ValueSource src) {
    // Creates the slot if it is not there yet. Values are appended, so a caller that wants to
    // replace older ones has to clear the slot first, as occur does for Set and env_fallback does
    // by erasing it.
    Slot& s = levels_[owner].slots[a.id()];
    s.source = src;
    auto v = parse_value(l, a, raw);
    if (!v) return std::move(v.error());
    s.values.push_back(std::move(*v));
    return std::nullopt;
  }

  // ---- the word loop ------------------------------------------------------

  // Handles args_[i]; returns true when it consumed all remaining words.
  tl::expected<bool, Error> step(std::size_t i) {
    // The order of the tests decides what a word means: first a value for a waiting option, then
    // "--", a long option, short options, a subcommand, and last a positional.
    const std::string& w = args_[i];
    Level& l = cur();
    if (pending_) {
      const Arg& a = *pending_->arg;
      // "--" ends the values whatever the option's type. With a numeric option, "-1" is taken as
      // its value and judged by parse_value; with a string option it ends the waiting and is read
      // as a short option.
      if (w != "--" && (!looks_like_option(w) || (negative_number(w) && numeric(a.get_value_parser())))) {
        if (auto e = add_value(l, a, pending_->owner, w, ValueSource::CommandLine))
          return tl::unexpected(std::move(*e));
        // Below its maximum the option stays open and claims the next word too, even one that is
        // the name of a subcommand.
        if (++pending_->taken >= a.max_values()) pending_.reset();
        return false;
      }
      // The word starts something new, so the waiting option must have its minimum by now. The
      // same word is then handled below.
      if (auto e = close_pending()) return tl::unexpected(std::move(*e));
    }
    // After the separator nothing is read as an option or subcommand, and a second "--" becomes a
    // positional value.
    if (!l.dashdash) {
      if (w == "--") {
        l.dashdash = true;
        return false;
      }
      if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
        auto r = long_option(l, w);
        if (!r) return tl::unexpected(std::move(r.error()));
        return false;
      }
      if (looks_like_option(w)) {
        auto r = short_options(l, w);
        if (!r) return tl::unexpected(std::move(r.error()));
        return false;
      }
      const Command& cmd = l.chain.leaf();
      // A word that names no subcommand falls through to the positionals if the level has some;
      // otherwise it is an error.
      if (!l.positional_seen && !cmd.get_subcommands().empty()) {
        if (!text::is_valid_utf8(w)) return tl::unexpected(err(l, ErrorKind::InvalidUtf8, kInvalidUtf8));
        if (const Command* sub = cmd.find_subcommand(w)) {
          l.has_sub = true;
          // A copy, because the outer level still needs its own chain for messages and for its
          // completion.
          Chain next = l.chain;
          next.cmds.push_back(sub);
          push_level(std::move(next));
          return false;
        }
        // Reached after the lookup above, so a subcommand defined as "help" takes precedence over
        // the built-in one.
        if (w == "help") return tl::unexpected(help_subcommand(l, i + 1));
        if (l.positionals.empty())
          return tl::unexpected(err(l, ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + w + "'"));
      }
    }
    if (auto e = add_positional(l, w)) return tl::unexpected(std::move(*e));
    return false;
  }

  // Index into l.args of the arg with this long name or alias.
  const Arg* find_long(const Level& l, const std::string& name, std::size_t& owner) const {
    // The first hit wins and returns the argument itself; owner is written just on a hit. Aliases
    // count the same as the main name.
    for (std::size_t k = 0; k < l.args.size(); ++k) {
      const Arg& a = *l.args[k];
      bool hit = a.get_long() == name;
      for (const auto& al : a.get_aliases()) hit = hit || al == name;
      if (hit) {
        owner = l.owner[k];
        return &a;
      }
    }
    return nullptr;
  }

  const Arg* find_short(const Level& l, char c, std::size_t& owner) const {
    for (std::size_t k = 0; k < l.args.size(); ++k)
      if (l.args[k]->get_short() == c) {
        owner = l.owner[k];
        return l.args[k];
      }
    return nullptr;
  }

  Error unexpected(const Level& l, const std::string& word) {
    std::string msg = "unexpected argument '" + word + "' found";
    // The tip makes sense only where the level has positionals to receive the word.
    if (looks_like_option(word) && !l.positionals.empty())
      msg += "\n\n  tip: to pass '" + word + "' as a value, use '-- " + word + "'";
    return err(l, ErrorKind::UnknownArgument, std::move(msg));
  }

  tl::expected<void, Error> long_option(Level& l, const std::string& w) {
    const auto eq = w.find('=');
    // Splits at the first "=", so the value may contain more of them. In "--depth=3" the sign is
    // at 7 and the name is the 5 characters from 2. "--depth=" attaches an empty value, which is
    // not the same as attaching none.
    const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = w.substr(eq + 1);
    // Only the name is checked here, since it may be quoted in a message; the value is checked by
    // parse_value.
    if (!text::is_valid_utf8(name)) return tl::unexpected(err(l, ErrorKind::InvalidUtf8, kInvalidUtf8));
    std::size_t owner = 0;
    const Arg* a = find_long(l, name, owner);
    if (!a) {
      // The built-in options step in only if the lookup found no argument of that name. Without a
      // version, "--version" is an unknown argument.
      if (name == "help") return tl::unexpected(display_help(l, true));
      if (name == "version" && l.chain.leaf().get_version()) return tl::unexpected(display_version(l));
      return tl::unexpected(unexpected(l, "--" + name));
    }
    return occur(l, *a, owner, attached);
  }

  tl::expected<void, Error> short_options(Level& l, const std::string& w) {
    // Walks a cluster letter by letter: in "-vd3" a flag v is recorded first, then d takes "3" and
    // ends the walk.
    for (std::size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!text::is_valid_utf8(w)) return tl::unexpected(err(l, ErrorKind::InvalidUtf8, kInvalidUtf8));
        // Gathers the continuation bytes so the message shows the whole character and not its
        // first byte.
        std::size_t n = 1;
        while (j + n < w.size() && text::is_continuation(w[j + n])) ++n;
        return tl::unexpected(unexpected(l, "-" + w.substr(j, n)));
      }
      std::size_t owner = 0;
      const Arg* a = find_short(l, c, owner);
      if (!a) {
        if (c == 'h') return tl::unexpected(display_help(l, false));
        if (c == 'V' && l.chain.leaf().get_version()) return tl::unexpected(display_version(l));
        return tl::unexpected(unexpected(l, std::string("-") + c));
      }
      if (a->takes_value()) {
        std::string rest = w.substr(j + 1);
        // "-d3" and "-d=3" both give "3". One sign is dropped, so "-d==3" gives "=3".
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        std::optional<std::string> attached;
        // Tests the word and not rest, so "-d=" attaches an empty value instead of making the
        // option wait for the next word.
        if (j + 1 < w.size()) attached = rest;
        return occur(l, *a, owner, attached);
      }
      if (auto r = occur(l, *a, owner, std::nullopt); !r) return r;
    }
    return {};
  }

  // One occurrence of a named argument, with its attached value if any.
  tl::expected<void, Error> occur(Level& l, const Arg& a, std::size_t owner,
                                  const std::optional<std::string>& attached) {
    // Marks the level where the option was typed, not its owner, so a global after a subcommand
    // counts as input to that subcommand.
    l.given = true;
    Slot& s = levels_[owner].slots[a.id()];
    const ArgAction act = a.get_action();
    // Help and version end the match through the error path, carrying their text in an error of a
    // display kind.
    if (act == ArgAction::Help) return tl::unexpected(display_help(l, a.get_long() == "help"));
    if (act == ArgAction::Version) return tl::unexpected(display_version(l));
    const bool once = act == ArgAction::Set || act == ArgAction::SetTrue;
    const std::size_t here = levels_.size() - 1;
    // A repeat is refused within one level only. A global given before a subcommand and again
    // after it is accepted, and the later one replaces the earlier.
    if (once && s.occurrences > 0 && s.given_at == here)
      return tl::unexpected(
          err(l, ErrorKind::ArgumentConflict, "the argument '" + arg_display(a) + "' cannot be used multiple times"));
    ++s.occurrences;
    s.given_at = here;
    s.source = ValueSource::CommandLine;
    if (act == ArgAction::SetTrue || act == ArgAction::Count) {
      if (attached)
        return tl::unexpected(err(l, ErrorKind::TooManyValues,
                                  "unexpected value '" + text::decode_lossy(*attached) + "' for '" + arg_display(a) +
                                      "' found; no more were expected"));
      if (act == ArgAction::SetTrue) {
        s.values = {Value{true}};
      } else {
        // The counter lives in the slot's single value and stops at 255: "-vvv" ends at 3, and a
        // 256th occurrence changes nothing.
        std::uint64_t n = s.values.empty() ? 0 : std::get<std::uint64_t>(s.values.front());
        s.values = {Value{n < 255 ? n + 1 : n}};
      }
      return {};
    }
    // Drops the value from an outer level; Append keeps what is there and adds to it.
    if (act == ArgAction::Set) s.values.clear();
    if (a.max_values() == 0) {
      if (attached)
        return tl::unexpected(err(l, ErrorKind::TooManyValues,
                                  "unexpected value '" + text::decode_lossy(*attached) + "' for '" + arg_display(a) +
                                      "' found; no more were expected"));
      return {};
    }
    if (attached) {
      if (auto e = add_value(l, a, owner, *attached, ValueSource::CommandLine)) return tl::unexpected(std::move(*e));
      // The attached value counts as the first. Further words are awaited only if the minimum asks
      // for them, so with a minimum of 1 and a maximum of 3 an attached value stays the only one
      // of that occurrence.
      if (a.min_values() > 1) pending_ = Pending{levels_.size() - 1, &a, owner, 1};
      return {};
    }
    pending_ = Pending{levels_.size() - 1, &a, owner, 0};
    return {};
  }

  // An option waiting for values meets the end of its values.
  std::optional<Error> close_pending() {
    if (!pending_) return std::nullopt;
    // Copied out first, because the reset destroys the original. The error is then built for the
    // level where the option was typed.
    Pending p = *pending_;
    pending_.reset();
    const Arg& a = *p.arg;
    // A minimum of 0 also passes here with nothing taken.
    if (p.taken >= a.min_values()) return std::nullopt;
    const Level& l = levels_[p.level];
    if (p.taken == 0) {
      std::string msg = "a value is required for '" + arg_display(a) + "' but none was supplied";
      const auto& pv = a.get_value_parser().possible_values;
      if (!pv.empty()) msg += "\n  [possible values: " + join_possible(pv) + "]";
      return err(l, ErrorKind::InvalidValue, std::move(msg));
    }
    return err(l, ErrorKind::TooFewValues,
               std::to_string(a.min_values()) + " values required by '" + arg_display(a) + "'; only " +
                   std::to_string(p.taken) + (p.taken == 1 ? " was provided" : " were provided"));
  }

  std::optional<Error> add_positional(Level& l, const std::string& w) {
    // After "--", words go straight to a positional reserved for them.
    if (l.dashdash && !l.positionals.empty() && l.positionals.back()->is_last() &&
        l.pos_index < l.positionals.size() - 1) {
      // Jumps over positionals that are still unfilled: with X, Y and a reserved Z, the words "a
      // -- b" give X=a and Z=b. The index test above keeps later words from resetting the count
      // once Z is reached.
      l.pos_index = l.positionals.size() - 1;
      l.pos_taken = 0;
    }
    if (l.pos_index >= l.positionals.size()) return unexpected(l, w);
    const Arg& p = *l.positionals[l.pos_index];
    if (p.is_last() && !l.dashdash) return unexpected(l, w);
    l.given = true;
    l.positional_seen = true;
    Slot& s = l.slots[p.id()];
    // Counts the positional once and not per word; a count above 0 is enough to keep env_fallback
    // from replacing it.
    if (l.pos_taken == 0) ++s.occurrences;
    if (auto e = add_value(l, p, levels_.size() - 1, w, ValueSource::CommandLine)) return e;
    ++l.pos_taken;
    // A list positional (several values, or Append) keeps taking words.
    const bool multi = p.max_values() > 1 || p.get_action() == ArgAction::Append;
    // A single value moves on at once, and a maximum of 2 moves on after the second word. An
    // Append positional with a maximum of 1 does not move on by itself, so what follows it is
    // reached just through the jump after "--".
    if (!multi || (p.max_values() > 1 && l.pos_taken >= p.max_values())) {
      ++l.pos_index;
      l.pos_taken = 0;
    }
    return std::nullopt;
  }

  // ---- help and version -----------------------------------------------------

  Error display_help(const Level& l, bool long_help) {
    return detail::make_display(ErrorKind::DisplayHelp, detail::help_text(l.chain, long_help));
  }

  Error display_version(const Level& l) {
    return detail::make_display(ErrorKind::DisplayVersion, detail::version_text(l.chain.leaf()));
  }

  // "help [COMMAND]...": the long help of the named command.
  Error help_subcommand(const Level& l, std::size_t from) {
    // Starts at the current level and goes down one command for each word, so without further
    // words the help of the current command is shown.
    Chain target = l.chain;
    // The help command itself, for "help help".
    Command self("help");
    // The chains below point to this local command, so it has to live until help_text has
    // returned.
    self.about("Print this message or the help of the given subcommand(s)")
        .arg(Arg("command").value_name("COMMAND").action(ArgAction::Append).help("Print help for the subcommand(s)"))
        .arg(Arg("help").long_name("help").action(ArgAction::Help).hidden());
    for (std::size_t i = from; i < args_.size(); ++i) {
      const std::string& w = args_[i];
      if (!text::is_valid_utf8(w)) return err(l, ErrorKind::InvalidUtf8, kInvalidUtf8);
      // Real subcommands are looked up first; the special words count only when the lookup fails.
      const Command* sub = target.leaf().find_subcommand(w);
      // "help --help" is the help of help; "help theme --help" of theme.
      if (!sub && (w == "--help" || w == "-h")) {
        // A longer chain means a command was already named, so the flag ends the list and that
        // command's help is shown.
        if (target.cmds.size() > l.chain.cmds.size()) break;
        const Chain help_chain{{&self}, l.chain.bin_name() + " help"};
        return detail::make_display(ErrorKind::DisplayHelp, detail::help_text(help_chain, w == "--help"));
      }
      // Applies just to the first word after the built-in help; deeper down, "help" without a
      // matching subcommand is an error.
      if (!sub && w == "help" && target.cmds.size() == l.chain.cmds.size()) {
        const Chain help_chain{{&self}, l.chain.bin_name() + " help"};
        return detail::make_display(ErrorKind::DisplayHelp, detail::help_text(help_chain, true));
      }
      if (!sub) return err(l, ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + w + "'");
      target.cmds.push_back(sub);
    }
    return detail::make_display(ErrorKind::DisplayHelp, detail::help_text(target, true));
  }

  // ---- completing a level ---------------------------------------------------

  static bool is_flag(const Arg& a) { return a.get_action() == ArgAction::SetTrue; }

  // Given on the command line or through the environment (a flag only when
  // it is true).
  bool is_explicit(const Level& l, const std::string& id) const {
    auto it = l.slots.find(id);
    if (it == l.slots.end()) return false;
    const Arg* a = l.chain.leaf().find_arg(id);
    // A flag switched off through the environment has a slot but counts as not given, so it causes
    // no conflict and meets no requirement.
    if (a && is_flag(*a))
      return !it->second.values.empty() && std::get_if<bool>(&it->second.values.front()) &&
             std::get<bool>(it->second.values.front());
    return it->second.source != ValueSource::DefaultValue;
  }

  bool group_or_arg_explicit(const Level& l, const std::string& id) const {
    // Groups are searched first, so a group id takes precedence over an argument with the same id.
    // One given member is enough for the group.
    for (const auto& g : l.chain.leaf().get_groups())
      if (g.id == id) {
        for (const auto& m : g.args)
          if (is_explicit(l, m)) return true;
        return false;
      }
    return is_explicit(l, id);
  }

  std::string display_of(const Level& l, const std::string& id) const {
    // A group appears as its members, for example <--a|--b>; an id that is neither an argument nor
    // a group is returned unchanged.
    if (const Arg* a = l.chain.leaf().find_arg(id)) return arg_display(*a);
    for (const auto& g : l.chain.leaf().get_groups())
      if (g.id == id) {
        std::string s;
        for (const auto& m : g.args)
          if (const Arg* a = l.chain.leaf().find_arg(m)) s += (s.empty() ? "" : "|") + arg_display(*a);
        return "<" + s + ">";
      }
    return id;
  }

  std::optional<Error> env_fallback(Level& l, std::size_t k, const Arg& a) {
    const auto& var = a.get_env();
    if (!var) return std::nullopt;
    auto it = l.slots.find(a.id());
    // Globals are recorded at their owner, so one typed after a subcommand also keeps the
    // environment out here.
    if (it != l.slots.end() && it->second.occurrences > 0) return std::nullopt;
    const char* raw = std::getenv(var->c_str());
    // An empty variable is treated like an unset one.
    if (!raw || !*raw) return std::nullopt;
    // Copied, since the buffer from getenv may be changed by later calls that touch the
    // environment.
    const std::string v = raw;
    if (is_flag(a)) {
      bool b = false;
      // For this variable the content does not matter: even "0" or "false" turns the flag on.
      if (*var == "NO_COLOR") {
        b = true;
      } else {
        std::string low;
        for (char c : v) low += ascii_lower_char(c);
        if (low == "true" || low == "1" || low == "yes" || low == "on") b = true;
        else if (low == "false" || low == "0" || low == "no" || low == "off") b = false;
        else
          return err(l, ErrorKind::InvalidValue,
                     "invalid value '" + text::decode_lossy(v) + "' for '" + arg_display(a) +
                         "'\n  [possible values: true, false]");
      }
      // False is stored as well, which stops the default step below from replacing it and keeps
      // the environment as its source.
      l.slots[a.id()] = Slot{{Value{b}}, ValueSource::EnvVariable, 0};
      return std::nullopt;
    }
    if (a.get_action() == ArgAction::Count) {
      auto n = parse_unsigned(v);
      if (!n)
        return err(l, ErrorKind::ValueValidation,
                   "invalid value '" + text::decode_lossy(v) + "' for '" + arg_display(a) + "': " + n.error());
      // Capped at the same 255 as repeated options in occur.
      l.slots[a.id()] = Slot{{Value{std::min<std::uint64_t>(*n, 255)}}, ValueSource::EnvVariable, 0};
      return std::nullopt;
    }
    if (!a.takes_value()) return std::nullopt;
    // add_value appends, so the slot must start empty. The variable gives one value and is not
    // split.
    l.slots.erase(a.id());
    return add_value(l, a, k, v, ValueSource::EnvVariable);
  }

  // The order of the steps matters. Environment values must be in place before conflicts and
  // requirements are checked, because they count as given. Defaults are filled in last.
  std::optional<Error> complete(std::size_t k) {
    Level& l = levels_[k];
    const Command& cmd = l.chain.leaf();
    const bool innermost = k + 1 == levels_.size();
    if (innermost && !l.has_sub) {
      // Runs before the environment is read, so a variable that is set does not prevent this help.
      if (cmd.is_arg_required_else_help() && !l.given)
        return detail::make_display(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
                                    detail::help_text(l.chain, false));
      if (cmd.is_subcommand_required() && !cmd.get_subcommands().empty()) {
        std::string names;
        for (const auto& s : cmd.get_subcommands())
          if (!s.is_hidden()) names += (names.empty() ? "" : ", ") + s.get_name();
        // The built-in help is offered too, unless the command defines its own and so had it
        // handled by the loop above.
        if (!cmd.find_subcommand("help")) names += (names.empty() ? "" : ", ") + std::string("help");
        return err(l, ErrorKind::MissingSubcommand,
                   "'" + l.chain.bin_name() + "' requires a subcommand but one was not provided\n" +
                       "  [subcommands: " + names + "]");
      }
    }
    for (const auto& a : cmd.get_args())
      if (auto e = env_fallback(l, k, a)) return e;

    // Conflicts.
    for (const auto& a : cmd.get_args()) {
      // Covers the arguments this command defines; inherited globals are checked when their
      // owner's level is completed.
      if (!is_explicit(l, a.id())) continue;
      for (const auto& c : a.get_conflicts())
        if (c != a.id() && group_or_arg_explicit(l, c))
          return err(l, ErrorKind::ArgumentConflict,
                     "the argument '" + arg_display(a) + "' cannot be used with '" + display_of(l, c) + "'");
    }
    for (const auto& g : cmd.get_groups()) {
      std::vector<std::string> present;
      for (const auto& m : g.args)
        if (is_explicit(l, m)) present.push_back(m);
      // The message names the first two members in group order, even if more were given.
      if (!g.multiple && present.size() > 1)
        return err(
            l, ErrorKind::ArgumentConflict,
            "the argument '" + display_of(l, present[0]) + "' cannot be used with '" + display_of(l, present[1]) + "'");
      if (!present.empty())
        for (const auto& c : g.conflicts)
          if (group_or_arg_explicit(l, c))
            return err(
                l, ErrorKind::ArgumentConflict,
                "the argument '" + display_of(l, present[0]) + "' cannot be used with '" + display_of(l, c) + "'");
    }

    // Required arguments, required groups and requirements of given ones.
    std::vector<std::string> missing;
    // An argument can be missing for several reasons, for instance as required and as needed by
    // another one. It is listed once, at the place where it was first found.
    auto note = [&](const std::string& s) {
      for (const auto& m : missing)
        if (m == s) return;
      missing.push_back(s);
    };
    for (const auto& a : cmd.get_args()) {
      // A default does not satisfy a required argument; the command line or the environment has to
      // supply it.
      if (is_explicit(l, a.id())) continue;
      if (a.is_required()) note(arg_display(a));
    }
    for (const auto& g : cmd.get_groups()) {
      if (!g.required) continue;
      bool any = false;
      for (const auto& m : g.args) any = any || is_explicit(l, m);
      if (!any) note(display_of(l, g.id));
    }
    for (const auto& a : cmd.get_args()) {
      if (!is_explicit(l, a.id())) continue;
      for (const auto& r : a.get_requires())
        if (!group_or_arg_explicit(l, r)) note(display_of(l, r));
    }
    // Collected first and reported together, so the user sees the whole list for this level in one
    // message.
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return err(l, ErrorKind::MissingRequiredArgument, std::move(msg));
    }

    // Defaults, and the implicit values of flags and counters.
    for (const auto& a : cmd.get_args()) {
      // A slot from whatever source blocks the defaults as a whole; they are not merged with given
      // values.
      if (l.slots.count(a.id())) continue;
      if (is_flag(a)) {
        l.slots[a.id()] = Slot{{Value{false}}, ValueSource::DefaultValue, 0};
      } else if (a.get_action() == ArgAction::Count) {
        l.slots[a.id()] = Slot{{Value{std::uint64_t{0}}}, ValueSource::DefaultValue, 0};
      } else if (a.takes_value() && !a.get_default_values().empty()) {
        // Defaults go through parse_value like typed words, so they have to satisfy the option's
        // own parser and range.
        for (const auto& d : a.get_default_values())
          if (auto e = add_value(l, a, k, d, ValueSource::DefaultValue)) return e;
      }
    }
    return std::nullopt;
  }

  // Turns the completed levels into nested matches. It must run after complete has finished for
  // the levels, so that subcommands see the environment values and defaults of inherited globals
  // too.
  ArgMatches build() {
    std::vector<ArgMatches> ms(levels_.size());
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      for (auto& [id, s] : levels_[k].slots) ms[k].set_values(id, s.values, s.source);
      // Globals are readable at every level below their owner as well.
      const Level& l = levels_[k];
      for (std::size_t j = 0; j < l.args.size(); ++j) {
        if (l.owner[j] == k) continue;
        const auto& owner_slots = levels_[l.owner[j]].slots;
        auto it = owner_slots.find(l.args[j]->id());
        // A command that defines an argument with the same id keeps its own values; the global is
        // not copied over them.
        if (it != owner_slots.end() && !l.chain.leaf().find_arg(l.args[j]->id()))
          ms[k].set_values(it->first, it->second.values, it->second.source);
      }
    }
    // Folds from the inside out: with three levels, 2 goes into 1 and then 1 into 0. The other way
    // round, level 1 would be moved away before level 2 was attached to it.
    for (std::size_t k = levels_.size(); k-- > 1;)
      ms[k - 1].set_subcommand(levels_[k].chain.leaf().get_name(), std::move(ms[k]));
    // The explicit move is needed because an element of a vector is not moved implicitly on
    // return.
    return std::move(ms[0]);
  }
};

}  // namespace

// The first element of args is the program name, not an argument. Requests for help or version
// come back in the error branch, so callers must look at the error's kind before treating it as a
// failure.
tl::expected<ArgMatches, Error> try_get_matches(const Command& cmd, const std::vector<std::string>& args) {
  Matcher m(cmd, args);
  return m.run();
}

}  // namespace skav::cli
