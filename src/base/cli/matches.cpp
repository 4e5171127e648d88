// Read access to matched arguments, and the exit behaviour of parse errors.
#include "base/cli/command.hpp"
#include "base/output.hpp"

namespace skav::cli {

namespace {

// A lookup whose type disagrees with the argument's definition is a fault in
// the program, not in the input: stop loudly rather than guess.
[[noreturn]] void type_mismatch(const std::string& id, const char* wanted) {
  internal_fault("argument '" + id + "' does not hold a " + wanted + " value");
}

// Looks at the front value alone: later values are neither returned nor type-checked. An empty
// list gives nullopt, the same answer the getters give for an id with no entry.
template <class T>
std::optional<T> first_as(const std::vector<Value>& values, const std::string& id, const char* wanted) {
  if (values.empty()) return std::nullopt;
  if (const T* v = std::get_if<T>(&values.front())) return *v;
  type_mismatch(id, wanted);
}

}  // namespace

std::optional<std::string> ArgMatches::get_string(const std::string& id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return first_as<std::string>(it->second.values, id, "text");
}

std::optional<std::uint64_t> ArgMatches::get_unsigned(const std::string& id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return first_as<std::uint64_t>(it->second.values, id, "unsigned");
}

std::optional<bool> ArgMatches::get_bool(const std::string& id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return first_as<bool>(it->second.values, id, "boolean");
}

// An id with no entry or no values counts as 0, while a value of another type still stops the
// program through get_unsigned.
std::uint8_t ArgMatches::get_count(const std::string& id) const {
  auto n = get_unsigned(id).value_or(0);
  // Clamped before narrowing: 300 becomes 255, where a bare cast would wrap it to 44.
  return static_cast<std::uint8_t>(n > 255 ? 255 : n);
}

std::vector<std::string> ArgMatches::get_many_strings(const std::string& id) const {
  std::vector<std::string> out;
  auto it = args_.find(id);
  if (it == args_.end()) return out;
  out.reserve(it->second.values.size());
  for (const auto& v : it->second.values) {
    const auto* s = std::get_if<std::string>(&v);
    // Unlike the single-value getters, this checks the type of every value, not just the first.
    if (!s) type_mismatch(id, "text");
    out.push_back(*s);
  }
  return out;
}

// True even for an entry whose value list is empty, so a getter may still return nullopt after
// this.
bool ArgMatches::contains(const std::string& id) const { return args_.count(id) != 0; }

std::optional<ValueSource> ArgMatches::value_source(const std::string& id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return it->second.source;
}

// The pointer refers to storage inside this object, so it must not outlive it or a later
// set_subcommand.
const std::string* ArgMatches::subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }

const ArgMatches* ArgMatches::subcommand_matches() const { return sub_matches_.get(); }

void ArgMatches::set_values(const std::string& id, std::vector<Value> values, ValueSource src) {
  // Replaces the whole entry, source included: a second call for the same id does not append.
  args_[id] = Entry{std::move(values), src};
}

void ArgMatches::set_subcommand(std::string name, ArgMatches m) {
  sub_name_ = std::move(name);
  sub_matches_ = std::make_shared<ArgMatches>(std::move(m));
}

int Error::exit_code() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ? 0 : 2; }

// Tests the same two kinds as exit_code, so output on stdout goes with status 0 and stderr with 2;
// change both together.
bool Error::use_stderr() const { return kind != ErrorKind::DisplayHelp && kind != ErrorKind::DisplayVersion; }

// Returns the status for the caller to pass on; it does not end the process.
int Error::print() const {
  std::FILE* out = use_stderr() ? stderr : stdout;
  std::fwrite(rendered.data(), 1, rendered.size(), out);
  std::fflush(out);
  return exit_code();
}

}  // namespace skav::cli
