// Huge pages for the commands that hold a large vault in memory. glibc's
// malloc asks the kernel for them only when its hugetlb tunable is set,
// and reads that only from the environment when a process starts; on a
// kernel that gives huge pages only where asked, a site build otherwise
// takes a page fault for every 4 KB it touches, about a third of a
// rebuild's time. Such a command starts the program once more with the
// tunable set; the second start puts the environment back as it was, so
// hooks and other children see it unchanged. GLIBC_TUNABLES naming
// glibc.malloc.hugetlb (=0 to refuse) is left as the user set it.
#pragma once

namespace skav::main {

// First thing in main: keeps the command line for a second start, and on
// the second start puts GLIBC_TUNABLES back.
void note_program_start(char** argv) noexcept;

// Before a command that wants them writes or starts anything: starts the
// program again with huge pages asked for, or returns when that is not
// wanted or not possible (the command then runs as it is). Does nothing
// in a process whose main did not note its start (a test's).
void start_again_with_huge_pages() noexcept;

}  // namespace skav::main
