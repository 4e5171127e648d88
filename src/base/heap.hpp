// The process heap as the system sees it.
#pragma once

namespace skav {

// Gives the pages of freed heap memory back to the system (mimalloc's heap
// or glibc's). A step that has just dropped hundreds of megabytes of small
// blocks would keep them resident through the next step, which cannot
// reuse them whole.
// Walks every free block: for once after such a drop, not in a loop.
void return_free_heap() noexcept;

}  // namespace skav
