/*
 * The bridge's named bounds, each with its reason.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hwsched::bridge {

// The largest parcel a forwarded transaction or reply carries: the limit of
// a local transaction, so that a call that works on one host works through
// the bridge, and one that a local service would refuse is refused here too.
inline constexpr size_t kMaxTransactionSize = 1u << 20;
// The most objects in one forwarded parcel, as for a local transaction.
inline constexpr size_t kMaxObjectsPerTransaction = 256;
// Interface descriptors are package-qualified names, as on the local wire.
inline constexpr size_t kMaxDescriptorSize = 512;
// The largest message either side accepts from the other: a transaction of
// the largest parcel with its largest object table, and room for the fields
// around them.
inline constexpr int kMaxMessageSize = static_cast<int>(
        kMaxTransactionSize + kMaxObjectsPerTransaction * (kMaxDescriptorSize + 32) + 4096);

// Each interface a far side names costs a class for good (classes are never
// freed); an interface passes a handful, a far side that names thousands is
// refused past this.
inline constexpr size_t kMaxStandInClasses = 256;
// The most objects of one side that the other holds through one link: each
// is a table entry and a strong reference kept for the far side.
inline constexpr size_t kMaxObjectsPerLink = 4096;

// Two-way calls in flight through one link, by default: each holds a thread
// on both sides and a stream of the connection.
inline constexpr uint32_t kDefaultMaxCalls = 16;
// The highest --max-calls, and the most call streams that the exporter
// keeps open for one link (each importer thread keeps one between calls).
inline constexpr uint32_t kMostMaxCalls = 256;
// One-way transactions and releases queued for a link's writer before a
// one-way sender waits: a far side that stops reading stops only the
// senders of its own link, and holds at most this many messages.
inline constexpr size_t kMaxQueuedLinkMessages = 1024;

// A forwarded call's deadline, unless --call-timeout says otherwise: binder
// calls carry no deadline of their own, and no forwarded call may wait for
// good on a far side that does not answer.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};
// The interval of the connection's keepalive pings, and how long a ping may
// go unanswered: a link whose far side is unreachable is taken for dead
// within about twice this.
inline constexpr std::chrono::milliseconds kDefaultKeepalive{10000};
// The importer's dialling backoff: from the first to the longest pause
// between attempts while the far side (or its service) is not there.
inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kLongestBackoff{5000};

}  // namespace hwsched::bridge
