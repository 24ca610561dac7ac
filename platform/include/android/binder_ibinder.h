/*
 * Binder objects and classes.
 *
 * An AIBinder is either local (made by AIBinder_new in this process, carrying
 * the user data of its class's create callback) or a proxy for an object of
 * another process. Both are reference counted: AIBinder_new and every call
 * documented to return a binder give the caller one strong reference, which it
 * drops with AIBinder_decStrong.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

__BEGIN_DECLS

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

/* The caller returns once the platform has accepted the transaction; there
 * is no reply. */
#define FLAG_ONEWAY 0x01
/* Set on every transaction of a stable vendor interface. It travels with the
 * transaction and does not change its delivery. */
#define FLAG_PRIVATE_VENDOR 0x10000000

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

/* Runs inside AIBinder_new with its args; the result is the binder's user
 * data. */
typedef void* (*AIBinder_Class_onCreate)(void* args);
/* Runs once, with the user data, when the last strong reference goes. */
typedef void (*AIBinder_Class_onDestroy)(void* userData);
/* Runs for every transaction on a local binder of the class, with the
 * request positioned at its start and an empty reply. Its result is the
 * transport status that the caller of AIBinder_transact receives. */
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

/* A class lives until the process ends. Returns null when a callback or the
 * descriptor is missing. */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

/* A new local binder with one strong reference for the caller; the class's
 * create callback runs with args. */
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
/* False once the process that holds the object is known to be gone. */
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

/* Inside a transaction, the credentials of the process that sent it;
 * otherwise this process's own. */
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

/* Null is ignored. */
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
/* The number of strong references, or -1 for null; for debugging only. */
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

/* Ties the binder to clazz. True when the binder serves the class; false for
 * a null binder or class. A local binder serves only the class it was made
 * with (not another class with the same descriptor: its user data belongs to
 * the code that defined its class); a proxy serves any class whose descriptor
 * is the remote object's. A class, once set, is never changed by a different
 * class. */
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
/* The create callback's result for a local binder; null for a proxy. */
void* AIBinder_getUserData(AIBinder* binder);

/* On success *in owns a new request parcel for binder. STATUS_UNEXPECTED_NULL
 * for a null binder or slot. */
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
/* Consumes *in on every path (it is null afterwards). On success of a
 * two-way call, *out owns the reply, positioned at its start; a one-way call
 * (FLAG_ONEWAY) hands back no reply and out may be null. A local binder runs
 * its class's transaction callback on the calling thread.
 * STATUS_UNEXPECTED_NULL for a null binder, request or two-way reply slot. */
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

/* A weak reference, owned by the caller; promote gives a new strong
 * reference while the binder lives, null afterwards. */
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

__END_DECLS
