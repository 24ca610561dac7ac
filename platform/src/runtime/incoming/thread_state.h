// What a thread of this process is inside of: the transactions it serves
// for peers, how deep its calls and transactions nest, its own call
// connections and the buffers it keeps between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/calling_identity.h"
#include "runtime/peer.h"
#include "transport/connection.h"

namespace hwsched::runtime {

// Per thread: the connections it is serving transactions from (innermost
// last), its own call connections, and a send buffer kept between calls.
struct ThreadState {
    struct Inside {
        Peer* peer;
        std::shared_ptr<Connection> connection;
    };
    std::vector<Inside> inside;
    uint32_t depth = 0;  // calls waited for plus transactions served, nested
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> calls;
    std::vector<uint8_t> buffer;        // requests
    std::vector<uint8_t> reply_buffer;  // replies
};

ThreadState& threadState();

// Who a transaction from peer runs for, as the served code asks.
inline core::CallingIdentity callingIdentityOf(const Peer& peer) {
    return core::CallingIdentity{peer.credentials().uid, peer.credentials().pid};
}

}  // namespace hwsched::runtime
