/*
 * ndk::BpCInterface: the base of every proxy, an interface object that stands
 * for an object of another process and reaches it through a binder.
 *
 * It holds one strong reference to that binder for its whole life and answers
 * asBinder, isRemote and dump from it; the interface's own operations are left
 * to the proxy that derives from it. Every member may be called from any
 * thread, at once.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <cstdint>

namespace ndk {

template <typename INTERFACE>
class BpCInterface : public INTERFACE {
  public:
    /* Takes a strong reference of its own; the caller keeps its one. */
    explicit BpCInterface(const SpAIBinder& binder) : remote_binder(binder) {}
    ~BpCInterface() override {}

    /* A new strong reference to the remote binder (empty if there is none). */
    SpAIBinder asBinder() override { return remote_binder; }

    bool isRemote() override { return AIBinder_isRemote(remote_binder.get()); }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        SpAIBinder binder = remote_binder;
        return AIBinder_dump(binder.get(), fd, args, numArgs);
    }

  private:
    /* Set once by the constructor, released by the destructor. */
    SpAIBinder remote_binder;
};

}  // namespace ndk
