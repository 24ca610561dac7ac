// Out of memory on a path that a peer drives (its connection accepted, its
// hello, its frames read, its calls served, the replies it makes us wait
// for) ends that peer's connection, or its session, and never the process,
// which serves other peers that did nothing wrong. Every door of such a
// path runs its work through orEndOnNoMemory() with what ending means
// there: this is the one place where the platform catches std::bad_alloc.
#pragma once

#include <new>
#include <utility>

namespace hwsched::runtime {

// Returns work(), or, when work runs out of memory, end() in its place.
template <typename Work, typename End>
auto orEndOnNoMemory(Work&& work, End&& end) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::bad_alloc&) {
        return std::forward<End>(end)();
    }
}

}  // namespace hwsched::runtime
