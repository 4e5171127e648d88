#pragma once
// The process-wide symbol table. Names are stored once and never moved or
// freed, so a resolved name stays valid for the life of the process.
#include <cstdint>
#include <string_view>

namespace torvane::core {

using Symbol = std::uint32_t;

namespace intern {
// The symbol of `name`, adding the name when it is new. Symbol 0 is the empty name.
Symbol intern(std::string_view name);
// The name of a symbol; the empty name for a symbol never handed out.
std::string_view resolve(Symbol s);
// Starts fetching the table slot of `name` for a caller that interns it
// shortly: in a large table a lookup otherwise waits on memory.
void prefetch(std::string_view name);
// Whether the symbol's name begins with "?", from a bit kept per symbol.
bool is_variable_symbol(Symbol s);
}  // namespace intern

inline bool is_variable(Symbol s) { return intern::is_variable_symbol(s); }

}  // namespace torvane::core
