/*
 * The Unix-socket transport: a Channel over a connected SOCK_STREAM socket.
 * The socket stays blocking: a blocked receive is woken by shutdown() from
 * another thread; non-blocking reads and every send use MSG_DONTWAIT (the
 * connection above queues what the socket does not take at once).
 * A receive timeout is the socket's own (SO_RCVTIMEO), so a bounded wait
 * costs no system call beyond the receive.
 */
#pragma once

#include <memory>

#include "os/unique_fd.h"
#include "transport/channel.h"

namespace hwsched::runtime {

// Takes a connected socket; reads its peer's credentials once.
std::unique_ptr<Channel> makeSocketChannel(os::UniqueFd socket);

}  // namespace hwsched::runtime
