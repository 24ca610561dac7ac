/*
 * Calls of this platform beside the standard ones, for tools that look at
 * services from outside: where the registry is, and what an object serves.
 * Both may be made from any thread.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The interface descriptor of binder: its class's for a local binder, the
 * remote object's (as its owner sent it) for a proxy, whether or not a class
 * was associated. The text belongs to the binder and stays valid while the
 * caller holds a reference to it; null for a null binder or a local binder
 * without a class. */
const char* AHwschedBinder_getInterfaceDescriptor(AIBinder* binder);

/* The path of the registry directory that the service manager calls use now
 * (as the environment names it), copied with its NUL into path. Nothing is
 * created or checked. STATUS_OK; STATUS_BAD_VALUE when the environment names
 * no usable directory; STATUS_BAD_INDEX (path left alone) when size is too
 * small; STATUS_UNEXPECTED_NULL for a null path. */
binder_status_t AHwschedRegistry_getDirectory(char* path, size_t size);

__END_DECLS
