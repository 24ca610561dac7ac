// AIBinder_prepareTransaction and AIBinder_transact of binder_ibinder.h: the
// binder calls that make parcels and hand them to a binder. They live with
// the parcel, which holds binders, so that the binder never includes it.
#include "core/binder.h"
#include "parcel/parcel.h"

using hwsched::parcel::ParcelPtr;

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel* parcel = AParcel::make();
    if (parcel == nullptr) return STATUS_NO_MEMORY;
    *in = parcel;
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    // The request is ours from here on, whatever happens.
    ParcelPtr request;
    if (in != nullptr) {
        request.reset(*in);
        *in = nullptr;
    }
    if (binder == nullptr || request == nullptr) return STATUS_UNEXPECTED_NULL;
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    if (!oneway && out == nullptr) return STATUS_UNEXPECTED_NULL;

    ParcelPtr reply(AParcel::make());
    if (reply == nullptr) return STATUS_NO_MEMORY;
    request->setDataPosition(0);
    binder_status_t status = binder->transact(code, *request, reply.get(), flags);
    if (status == STATUS_OK && !oneway) {
        reply->setDataPosition(0);
        *out = reply.release();
    }
    return status;
}
