// The hello that starts every connection between two processes
// (runtime/handshake/handshake.cc holds both sides): the role it gives the
// connection, the named objects a lookup may ask for, and the choice of
// transport.
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string_view>

#include "runtime/connection.h"
#include "runtime/wire.h"

namespace hwsched::runtime {

// The connector's hello: offers the shared path (its region's descriptor
// goes with the hello), reads the reply into *message and, when the reply
// took the offer, moves the connection onto the rings. False when no
// well-formed reply came: *status says why.
bool sayHello(Connection& connection, wire::ConnectionRole role, uint64_t nonce,
              std::string_view name, wire::Message* message, binder_status_t* status);

}  // namespace hwsched::runtime
