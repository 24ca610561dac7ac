/*
 * Small ids for the interfaces that transactions are counted under
 * (runtime/stats.h), so that a process that serves or calls two interfaces
 * keeps code 1 of each apart, and the stats report can name each method.
 *
 * An interface is its descriptor; its description, when a class of it has
 * one (hwsched/binder_description.h), names its methods. Descriptors of
 * proxies come from peers, so the table is bounded: past
 * kCountedInterfaces, transactions of a new interface are counted under id
 * 0, "other interfaces".
 *
 * Threading: every function is safe from any thread; a thread remembers the
 * last class it asked about, so the transaction path takes no lock while it
 * serves one interface. Lifetime: one table per process, never destroyed.
 */
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AHwschedDescription;

namespace hwsched::runtime {

// Distinct interfaces counted apart: tens at most in any process.
inline constexpr size_t kCountedInterfaces = 64;

// The id (1 to kCountedInterfaces, 0 for other) of the class's interface,
// or, for a null class, of `descriptor` (a proxy without a class).
uint32_t countedInterface(const AIBinder_Class* clazz, std::string_view descriptor);

struct CountedInterface {
    uint32_t id = 0;
    std::string descriptor;
    // Of the first class of it that had one; lives as long as that class.
    const AHwschedDescription* description = nullptr;
};

// Every interface counted so far, in id order.
std::vector<CountedInterface> countedInterfaces();

}  // namespace hwsched::runtime
