// What each command from a peer does, and the reply it gets
// (runtime/incoming/dispatch.cc).
#pragma once

#include <android/binder_status.h>

#include <vector>

#include "core/strong_binder.h"
#include "parcel/parcel.h"
#include "transport/connection.h"
#include "wire/wire.h"

namespace hwsched::runtime {

// Fills parcel with the payload of message, the frame that connection read
// last: a large payload stays where it was received when nothing follows its
// frame in the buffer, others are copied. For a parcel that lives through
// one call: one that waited in a queue would hold the connection's whole
// buffer.
binder_status_t receivePayload(Connection& connection, const wire::Message& message,
                               std::vector<core::StrongBinder> objects, AParcel* parcel);

}  // namespace hwsched::runtime
