/*
 * Defines the `reason` command group from declaration to dispatch. reason_command declares the
 * subcommands and their arguments, reason_from_matches turns a parsed command line into one
 * alternative of the ReasonCommands variant, and cmd_reason hands that alternative to its handler
 * by type. The first two steps are tied together only by strings, the subcommand names and
 * argument ids, so these must be changed on both sides at once. A new subcommand needs a leaf, a
 * mapper, a branch in the name chain, a variant alternative and a branch in the dispatch.
 */
#include "main/commands/reason.hpp"

#include <type_traits>
#include <variant>

#include "main/cli/group_builders.hpp"
#include "main/commands/reason_handlers.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// Builds each leaf on its own and joins them at the end. The first string of an argument is the id
// the mappers look it up by, the second the name typed by the user: `max_solutions` is the id of
// `--max-solutions`.
cli::Command reason_command() {
  // The four filter flags are declared independently, so the handler has to deal with whatever
  // combination was given.
  Command status = leaf("status", "Show current reasoning status: conclusions from vault-wide TVL");
  status.arg(flag("positive", "positive", "Show only positive conclusions (+D, +d)"))
      .arg(flag("negative", "negative", "Show only negative conclusions (-D, -d)"))
      .arg(flag("definite", "definite", "Show only definite conclusions (+D, -D)"))
      .arg(flag("defeasible", "defeasible", "Show only defeasible conclusions (+d, -d)"))
      .arg(option("literal", "literal", "LITERAL",
                  "Filter conclusions by literal name pattern (supports * and ? wildcards)"));

  // For an explanation that was found, this option alone picks the form. The global mode also
  // reaches the handler, but there it decides only how an unknown literal is reported.
  Arg explain_as = option("output_as", "as", "OUTPUT_AS",
                          "Output format for the explanation (the global -f/--format picks table or "
                          "JSON for the other commands)");
  explain_as.value_parser(value_set_parser<ExplainFormat>()).default_value("json");
  Command explain = leaf("explain", "Explain why a conclusion holds (proof tree with provenance)");
  // The depth a user gets without `--depth` is the 10 given here; the initializer in the Explain
  // struct is overwritten by the mapper.
  explain.arg(required_positional("literal", "LITERAL", "Literal to explain (e.g. \"flies\", \"~guilty\")"))
      .arg(unsigned_option("depth", "depth", "DEPTH", 64, "10", "Maximum proof tree depth"))
      .arg(std::move(explain_as));

  Arg file = option("file", "file", "FILE", "Read hypothetical TVL from a file instead of inline");
  file.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Command what_if = leaf("what-if", "Hypothetical reasoning: what if facts/rules were added?");
  // The positional is not marked required, because `--file` can supply the TVL instead.
  what_if.arg(positional("tvl", "TVL", "Inline TVL to add hypothetically (e.g. \"(given bird)\")"))
      .arg(std::move(file))
      .arg(option("goal", "goal", "GOAL", "Focus diff on a specific literal (e.g. \"flies\", \"~guilty\")"));

  Command why_not = leaf("why-not", "Why is a literal not provable?");
  why_not.arg(required_positional("literal", "LITERAL", "Literal to analyze (e.g. \"flies\", \"~guilty\")"));

  Command require = leaf("require", "What facts are needed to prove a literal? (abductive reasoning)");
  require
      .arg(required_positional("literal", "LITERAL",
                               "Goal literal to make provable (e.g. \"ready-for-production\", \"~guilty\")"))
      .arg(unsigned_option("max_solutions", "max-solutions", "MAX_SOLUTIONS", 64, "5",
                           "Maximum number of solution sets to return"))
      .arg(option("assume", "assume", "ASSUME", "Assume these facts already true (inline TVL, e.g. \"(given bird)\")"));

  Command conflicts = leaf("conflicts", "Analyze unresolved logical conflicts in the theory");
  conflicts.arg(flag("suggest", "suggest", "Suggest resolutions for each conflict"))
      .arg(flag("fail_on_conflicts", "fail-on-conflicts", "Exit non-zero (1) if conflicts are found"));

  Arg export_as = option("output_as", "as", "OUTPUT_AS",
                         "Output format: tvl (reconstructed TVL with provenance comments), json "
                         "(structured theory). Renamed from --format to avoid collision with the "
                         "global -f/--format flag");
  export_as.value_parser(value_set_parser<TheoryExportFormat>()).default_value("json");
  // Named `exp` because `export` is a C++ keyword.
  Command exp = leaf("export", "Export the combined theory (TVL with provenance or structured JSON)");
  exp.arg(std::move(export_as))
      .arg(flag("with_conclusions", "with-conclusions", "Include reasoning results (conclusions) in the export"));

  Command provenance =
      leaf("provenance", "Trace full provenance for a conclusion, cross-referenced with the link graph");
  provenance.arg(required_positional("literal", "LITERAL",
                                     "Literal to trace (e.g. \"flies\", \"~guilty\", \"decided-use-redis\")"));

  Command c = group("reason", "Defeasible reasoning over vault-wide TVL");
  // The leaves are moved into the group, so none of them may be used after this chain.
  c.subcommand(std::move(status))
      .subcommand(std::move(explain))
      .subcommand(std::move(what_if))
      .subcommand(std::move(why_not))
      .subcommand(std::move(require))
      .subcommand(std::move(conflicts))
      .subcommand(std::move(exp))
      .subcommand(std::move(provenance));
  return c;
}

namespace {

// Inside namespace cmd, `reason::` means the argument structs of cmd::reason, not the reasoning
// library. This Status is therefore the set of filters, not the result type that handlers return.
Mapped<reason::Status> reason_status(const ArgMatches& m) {
  SKAV_MAP_TRY(positive, mapping::required_flag(m, "positive"));
  SKAV_MAP_TRY(negative, mapping::required_flag(m, "negative"));
  SKAV_MAP_TRY(definite, mapping::required_flag(m, "definite"));
  SKAV_MAP_TRY(defeasible, mapping::required_flag(m, "defeasible"));
  return reason::Status{.positive = positive,
                        .negative = negative,
                        .definite = definite,
                        .defeasible = defeasible,
                        .literal = mapping::optional_string(m, "literal")};
}

Mapped<reason::Explain> reason_explain(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  // The 64 bits read here match the width declared for `--depth` in reason_command.
  SKAV_MAP_TRY(depth, mapping::required_unsigned<std::uint64_t>(m, "depth"));
  SKAV_MAP_TRY(output_as, mapping::required_value<ExplainFormat>(m, "output_as"));
  return reason::Explain{.literal = std::move(literal), .depth = depth, .output_as = output_as};
}

// Has no error path of its own: an absent value stays an empty optional. `reason what-if "(given
// bird)"` gives tvl the text and leaves file and goal empty.
Mapped<reason::WhatIf> reason_what_if(const ArgMatches& m) {
  auto tvl = mapping::optional_string(m, "tvl");
  auto file = mapping::optional_string(m, "file");
  auto goal = mapping::optional_string(m, "goal");
  return reason::WhatIf{.tvl = std::move(tvl), .file = std::move(file), .goal = std::move(goal)};
}

Mapped<reason::WhyNot> reason_why_not(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  return reason::WhyNot{std::move(literal)};
}

// An absent `--assume` stays an empty optional, which the handler can tell from an empty text.
Mapped<reason::Require> reason_require(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  SKAV_MAP_TRY(max_solutions, mapping::required_unsigned<std::uint64_t>(m, "max_solutions"));
  return reason::Require{
      .literal = std::move(literal), .max_solutions = max_solutions, .assume = mapping::optional_string(m, "assume")};
}

Mapped<reason::Conflicts> reason_conflicts(const ArgMatches& m) {
  SKAV_MAP_TRY(suggest, mapping::required_flag(m, "suggest"));
  // Affects the exit status only; cmd_reason_conflicts writes its report before it looks at this
  // flag.
  SKAV_MAP_TRY(fail_on_conflicts, mapping::required_flag(m, "fail_on_conflicts"));
  return reason::Conflicts{.suggest = suggest, .fail_on_conflicts = fail_on_conflicts};
}

Mapped<reason::Export> reason_export(const ArgMatches& m) {
  // The type must be the one whose value set the option was declared with. Both `explain` and
  // `export` use the id output_as, but with ExplainFormat there and TheoryExportFormat here.
  SKAV_MAP_TRY(output_as, mapping::required_value<TheoryExportFormat>(m, "output_as"));
  SKAV_MAP_TRY(with_conclusions, mapping::required_flag(m, "with_conclusions"));
  return reason::Export{.output_as = output_as, .with_conclusions = with_conclusions};
}

// Holds the same single field as WhyNot but is a type of its own, which is what cmd_reason tells
// the two apart by.
Mapped<reason::Provenance> reason_provenance(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  return reason::Provenance{std::move(literal)};
}

}  // namespace

// Compares the chosen name with those given to leaf() above and runs the matching mapper on the
// subcommand's own matches; into<Reason> brings the different result types to the one returned
// here. For `reason why-not flies` the name is `why-not` and the result holds a WhyNot with the
// literal `flies`.
mapping::Mapped<Reason> reason_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  const ArgMatches& sub = chosen.matches;
  if (chosen.name == "status") return into<Reason>(reason_status(sub));
  if (chosen.name == "explain") return into<Reason>(reason_explain(sub));
  if (chosen.name == "what-if") return into<Reason>(reason_what_if(sub));
  if (chosen.name == "why-not") return into<Reason>(reason_why_not(sub));
  if (chosen.name == "require") return into<Reason>(reason_require(sub));
  if (chosen.name == "conflicts") return into<Reason>(reason_conflicts(sub));
  if (chosen.name == "export") return into<Reason>(reason_export(sub));
  if (chosen.name == "provenance") return into<Reason>(reason_provenance(sub));
  // Reached by a name without a branch above, as happens when a leaf is added to the group but not
  // here.
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

// std::visit calls the lambda with the alternative held by args.command and returns that handler's
// status unchanged.
Status cmd_reason(const GlobalOptions& cli, OutputMode mode, const cmd::Reason& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        // T is the bare struct type: decay drops the const reference, without which no comparison
        // would match. The branches not taken are discarded at compile time, so each handler need
        // accept only its own struct. The last branch has no test and stands for WhyNot; a new
        // alternative without a branch of its own would be sent there too.
        if constexpr (std::is_same_v<T, cmd::reason::Status>) return cmd_reason_status(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Export>) return cmd_reason_export(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Explain>) return cmd_reason_explain(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Provenance>) return cmd_reason_provenance(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Conflicts>) return cmd_reason_conflicts(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Require>) return cmd_reason_require(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::WhatIf>) return cmd_reason_what_if(cli, mode, c);
        else return cmd_reason_why_not(cli, mode, c);
      },
      args.command);
}

}  // namespace skav::main
