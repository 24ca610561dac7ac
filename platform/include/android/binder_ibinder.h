/*
 * Binder objects and classes.
 *
 * An AIBinder is either local (made by AIBinder_new in this process, carrying
 * the user data of its class's create callback) or a proxy for an object of
 * another process. Both are reference counted: AIBinder_new and every call
 * documented to return a binder give the caller one strong reference, which it
 * drops with AIBinder_decStrong.
 *
 * Threading: every call here is safe from any thread, on the same binder from
 * several threads at once. The callbacks that a class and a death recipient
 * give the platform run on the platform's threads, as each one says.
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

/* Runs inside AIBinder_new, on its caller's thread, with its args; the result
 * is the binder's user data, which the platform holds for the binder and
 * hands to onDestroy. */
typedef void* (*AIBinder_Class_onCreate)(void* args);
/* Runs once, with the user data, when the last strong reference goes: on the
 * thread that drops it, which may be a platform thread (a pool thread, or the
 * runtime's own thread when a peer that held the binder releases it or dies). */
typedef void (*AIBinder_Class_onDestroy)(void* userData);
/* Runs for every transaction on a local binder of the class, with the
 * request positioned at its start and an empty reply. Its result is the
 * transport status that the caller of AIBinder_transact receives. Both
 * parcels belong to the platform and are valid only during the call.
 *
 * Threading: a transaction from this process runs on the caller's thread. One
 * from another process runs on a pool thread or a thread that joined the pool;
 * a call made back into this process while one of its threads waits for a
 * reply runs on that waiting thread; a one-way transaction runs on the
 * runtime's own thread when the process has no pool (binder_process.h). Two-way
 * transactions run in parallel, on several threads at once; the one-way
 * transactions to one binder run one at a time, each sender's in the order it
 * sent them. */
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
/* Writes the binder's dump to fd, on the thread of the AIBinder_dump call or
 * (for a caller in another process) a thread of the platform. Then fd is
 * a pipe that the platform forwards to the caller's descriptor without ever
 * waiting on it, keeping up to 1 MiB ahead of a slow reader; past that the
 * callback's writes wait, a few seconds at most: a reader that takes nothing
 * for that long loses the rest, which the platform reads and drops. */
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
/* The death notice of one link (AIBinder_linkToDeath), with that link's
 * cookie. It runs once per link, when the process that holds the object is
 * known to be gone (its connections have closed), on the runtime's own thread:
 * not a pool thread and not the thread that linked, with no lock of the
 * platform held, one notice after another. While it runs that thread does
 * nothing else (it accepts connections and reads one-way transactions), so it
 * returns quickly and leaves longer work (a new lookup, a call) to a thread of
 * the application. */
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

/* A class lives until the process ends; the descriptor is copied. Returns
 * null when a callback or the descriptor is missing. The dump and shell
 * command callbacks may be set later, from any thread. */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

/* A new local binder with one strong reference for the caller; the class's
 * create callback runs with args, which the platform does not keep. */
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
/* False once the process that holds the object is known to be gone. */
bool AIBinder_isAlive(const AIBinder* binder);
/* STATUS_OK while the object answers; for a proxy a round trip to its process
 * on the calling thread. */
binder_status_t AIBinder_ping(AIBinder* binder);
/* The object's dump written to fd, which stays the caller's (a proxy's process
 * writes to a copy of it); args are read during the call only. For a proxy
 * the call returns once the dump is all in fd, or with STATUS_TIMED_OUT when
 * fd took nothing of it for a few seconds, or the error that writing to fd
 * met (-EPIPE for a pipe whose reader has gone). */
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

/* Links recipient to a proxy, with cookie: when the proxy's process is gone,
 * the recipient's callback runs once for this link, with cookie. A recipient
 * may be linked to many proxies, and to one proxy with several cookies; each
 * link gets its own notice. STATUS_INVALID_OPERATION for a local binder (its
 * process is this one), STATUS_DEAD_OBJECT when the process is already known
 * to be gone (no notice will come).
 *
 * Lifetime: each link holds the recipient, so AIBinder_DeathRecipient_delete
 * may come before the links go; after it no notice of that recipient begins
 * (one already running is not waited for). A link ends when its notice has
 * run, when AIBinder_unlinkToDeath removes it, or when the last strong
 * reference to the proxy goes (then without a notice, unless the process had
 * died and the notice is already under way).
 *
 * The cookie is the caller's: the platform never reads or frees it, and only
 * hands it to the callback. It must stay valid until the link ends; freeing it
 * in the callback, or after AIBinder_unlinkToDeath returned STATUS_OK, is
 * safe. */
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
/* Removes the link of recipient and cookie. STATUS_OK: it is removed and its
 * notice will not run. STATUS_DEAD_OBJECT: the process is gone and the notice
 * has run or is running (unless the recipient was deleted).
 * STATUS_NAME_NOT_FOUND: no such link. STATUS_INVALID_OPERATION for a local
 * binder. */
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

/* Inside a transaction, the credentials of the process that sent it (the
 * kernel's record of the connecting process); otherwise this process's own.
 * Per thread: a nested transaction has its own, and the outer one's come back
 * when it returns. */
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

/* Null is ignored. A reference may be dropped on another thread than the one
 * that took it. */
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
/* The number of strong references, or -1 for null; for debugging only. */
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

/* Ties the binder to clazz. True when the binder serves the class; false for
 * a null binder or class. A local binder serves only the class it was made
 * with (not another class with the same descriptor: its user data belongs to
 * the code that defined its class); a proxy serves any class whose descriptor
 * is the remote object's. A class, once set, is never changed by a different
 * class.
 *
 * It is a check of the object's interface, for code that casts by class (an
 * interface's fromBinder); transactions do not need it: AIBinder_transact on
 * a proxy reaches the remote object whether or not a class is associated. */
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
/* The create callback's result for a local binder; null for a proxy. It
 * belongs to the binder: valid while the caller holds a reference. */
void* AIBinder_getUserData(AIBinder* binder);

/* On success *in owns a new request parcel for binder, for the caller to fill
 * and hand to AIBinder_transact. No class needs to be associated.
 * STATUS_UNEXPECTED_NULL for a null binder or slot. */
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
/* Consumes *in on every path (it is null afterwards). On success of a
 * two-way call, *out owns the reply, positioned at its start (the caller
 * deletes it); a one-way call (FLAG_ONEWAY) hands back no reply and out may be
 * null. A local binder runs its class's transaction callback on the calling
 * thread. On a proxy, a two-way call blocks the calling thread until the
 * reply comes, and that thread serves the calls its peer makes back into this
 * process meanwhile; a one-way call returns once the transaction is sent.
 * STATUS_UNEXPECTED_NULL for a null binder, request or two-way reply slot;
 * STATUS_DEAD_OBJECT when the proxy's process is gone; STATUS_TIMED_OUT when
 * that process did not take the transaction within a few seconds (a two-way
 * call's process may live, and the thread's next call tries again; a one-way
 * call's process is then taken for gone). */
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

/* A weak reference, owned by the caller and deleted with AIBinder_Weak_delete
 * (null is ignored); it does not keep the binder alive. Promote gives a new
 * strong reference while the binder lives, null afterwards; it may run on
 * several threads at once, but not alongside the weak reference's delete. */
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

/* A new recipient, owned by the caller; null for a null callback. */
AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
/* Gives up the caller's recipient (null is ignored): no notice of it begins
 * after this, and its memory goes when its last link goes (see
 * AIBinder_linkToDeath). */
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

__END_DECLS
