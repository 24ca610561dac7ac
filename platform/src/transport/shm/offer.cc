/*
 * Reads the transport choice from the environment, then creates the region a connector offers or
 * adopts the one an acceptor was sent. Refusal and failure both come back as an empty region,
 * without the reason.
 */
#include "transport/shm/offer.h"

#include <cstdlib>
#include <cstring>

namespace hwsched::transport::shm {

bool sharedTransportEnabled() {
    static const bool enabled = [] {
        const char* chosen = std::getenv(kTransportVariable);
        return chosen == nullptr || std::strcmp(chosen, "socket") != 0;
    }();
    return enabled;
}

bool transportDebugEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv(kTransportDebugVariable);
        // Only the exact text "1" turns this on: "true" or "01" leaves it off.
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

Offer makeOffer() {
    Offer offer;
    if (!sharedTransportEnabled()) return offer;
    os::Result<SharedRegion> region = SharedRegion::create(&offer.fd);
    // On failure the region stays empty.
    if (region.ok()) offer.region.emplace(region.take());
    return offer;
}

std::optional<SharedRegion> takeOffer(os::UniqueFd fd) {
    if (!fd.valid() || !sharedTransportEnabled()) return std::nullopt;
    os::Result<SharedRegion> region = SharedRegion::adopt(std::move(fd));
    if (!region.ok()) return std::nullopt;
    return region.take();
}

}  // namespace hwsched::transport::shm
