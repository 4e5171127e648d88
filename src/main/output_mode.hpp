// The output mode decided once by the entry, which every command's handler
// takes.
#pragma once

namespace skav::main {

enum class OutputMode { Table, Json };

}  // namespace skav::main
