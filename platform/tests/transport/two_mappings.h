// One region mapped twice, as its two processes map it: each side's ring
// ends work on their own mapping of the same pages.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "os/unique_fd.h"
#include "transport/shm/ring.h"
#include "transport/shm/shared_region.h"

namespace hwsched::transport::shm::testing {

struct TwoMappings {
    static TwoMappings make() {
        os::UniqueFd fd;
        os::Result<SharedRegion> made = SharedRegion::create(&fd);
        if (!made.ok()) ADD_FAILURE() << "create: " << made.status();
        os::Result<SharedRegion> taken = SharedRegion::adopt(std::move(fd));
        if (!taken.ok()) ADD_FAILURE() << "adopt: " << taken.status();
        return TwoMappings{made.take(), taken.take()};
    }
    // Ring 0 as the connector writes it and the acceptor reads it.
    RingWriter writer() { return RingWriter(&connector.control()->rings[0], connector.ringData(0)); }
    RingReader reader() { return RingReader(&acceptor.control()->rings[0], acceptor.ringData(0)); }
    RingControl& control() { return acceptor.control()->rings[0]; }

    SharedRegion connector;
    SharedRegion acceptor;
};

}  // namespace hwsched::transport::shm::testing
