// Asking the system for 2 MiB pages behind a large block of memory.
#pragma once

#include <cstddef>

namespace tessel {

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes),
// where the system offers them on request (transparent huge pages in their
// usual "madvise" setting): pages written after the call are then taken 2 MiB
// at a time, one fault instead of 512, and one entry of the processor's
// address cache instead of 512. Pages already written keep their size. Advice
// only: blocks under 4 MiB and systems without it are left as they are, and
// nothing but speed depends on it.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace tessel
