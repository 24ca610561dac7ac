/*
 * The Unix-socket transport: a Channel over a connected SOCK_STREAM socket.
 * The socket stays blocking: a blocked receive or send is woken by
 * shutdown() from another thread, and non-blocking reads use MSG_DONTWAIT.
 * A receive timeout is the socket's own (SO_RCVTIMEO), so a bounded wait
 * costs no system call beyond the receive.
 */
#pragma once

#include <memory>

#include "os/unique_fd.h"
#include "runtime/channel.h"

namespace hwsched::runtime {

// Takes a connected socket; reads its peer's credentials once.
std::unique_ptr<Channel> makeSocketChannel(os::UniqueFd socket);

}  // namespace hwsched::runtime
