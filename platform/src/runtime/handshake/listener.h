// Listening sockets and what they accept (runtime/handshake/listener.cc):
// the process's admission of new connections, and the spare descriptor that
// lets a pending connection be refused with a reason when the process is
// out of descriptors.
#pragma once

#include "os/unique_fd.h"

namespace hwsched::runtime {

// The spare descriptor kept while the process listens.
os::UniqueFd openSpareDescriptor();

}  // namespace hwsched::runtime
