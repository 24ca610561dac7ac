/*
 * A binder class's description of its interface: for each method its name,
 * code, whether it is one-way, the types of its arguments and of its reply
 * in order, and whether the reply starts with a status header. These are
 * calls of hwsched's runtime beside the standard ones; `hwsched describe`
 * and `hwsched call INSTANCE METHOD` are built on them.
 *
 * An interface's code attaches the description to its class once, usually
 * right after AIBinder_Class_define; every object of the class then has it.
 * The runtime answers a request for the description of a registered
 * instance itself, with no help from the service's code, to any process that
 * may call the instance (the same admission as a lookup of it).
 *
 * Example, for a class with a two-way `echo(string) -> string` at code 1 and
 * a one-way `reset()` at code 2:
 *
 *   static const AHwschedParameter kText[] = {{AHWSCHED_TYPE_STRING, "text"}};
 *   static const AHwschedMethod kMethods[] = {
 *       {"echo", 1, AHWSCHED_METHOD_STATUS_HEADER, kText, 1, kText, 1},
 *       {"reset", 2, AHWSCHED_METHOD_ONEWAY, NULL, 0, NULL, 0},
 *   };
 *   AHwschedDescription_attach(clazz, kMethods, 2);
 *
 * Values are laid out as the parcel calls write them; an array (a type with
 * AHWSCHED_TYPE_ARRAY) of bytes is AParcel_writeByteArray's record, and of
 * any other type an int32 count (-1 for a null array), then each element.
 * Every call here may be made from any thread.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The type of an argument or reply value: one of these, or one of them with
 * AHWSCHED_TYPE_ARRAY for an array of it. A string or an array may be null. */
enum {
    AHWSCHED_TYPE_BOOL = 1,
    AHWSCHED_TYPE_BYTE = 2,
    AHWSCHED_TYPE_INT32 = 3,
    AHWSCHED_TYPE_UINT32 = 4,
    AHWSCHED_TYPE_INT64 = 5,
    AHWSCHED_TYPE_UINT64 = 6,
    AHWSCHED_TYPE_FLOAT = 7,
    AHWSCHED_TYPE_DOUBLE = 8,
    AHWSCHED_TYPE_STRING = 9,
    AHWSCHED_TYPE_BINDER = 10,
};
#define AHWSCHED_TYPE_ARRAY 0x100

/* Method flags. A one-way method has no reply values and no status header. */
#define AHWSCHED_METHOD_ONEWAY 0x1u
#define AHWSCHED_METHOD_STATUS_HEADER 0x2u

/* A value of a method: its type and, optionally (NULL or ""), its name. */
typedef struct AHwschedParameter {
    int32_t type;
    const char* name;
} AHwschedParameter;

/* One method. Names are identifiers: a letter or '_', then letters, digits
 * or '_', at most 128 bytes. arguments (and results) may be NULL when their
 * count is 0. */
typedef struct AHwschedMethod {
    const char* name;
    transaction_code_t code;
    uint32_t flags;
    const AHwschedParameter* arguments;
    uint32_t argument_count;
    const AHwschedParameter* results;
    uint32_t result_count;
} AHwschedMethod;

/* A description as a peer sent it, owned by whoever received it. */
struct AHwschedDescription;
typedef struct AHwschedDescription AHwschedDescription;

/* Gives clazz the description of methods[0..count): copied, so the table
 * may go once this returns. At most 1024 methods, each with at most 64
 * arguments and 64 results, codes distinct. STATUS_OK;
 * STATUS_UNEXPECTED_NULL for a null class, or null methods with a count;
 * STATUS_BAD_VALUE for a method that breaks a rule above;
 * STATUS_INVALID_OPERATION when the class has a description already (a
 * class keeps the first one: objects of it may be described already). */
binder_status_t AHwschedDescription_attach(AIBinder_Class* clazz, const AHwschedMethod* methods,
                                           size_t count);

/* Asks the process that serves instance for the description of its object.
 * Waits at most timeout_ms (negative: no bound; then STATUS_TIMED_OUT). On
 * STATUS_OK, *description is the caller's, freed with
 * AHwschedDescription_free(); otherwise it is left alone.
 * STATUS_NAME_NOT_FOUND when nothing serves the instance,
 * STATUS_INVALID_OPERATION when its object gives no description,
 * STATUS_PERMISSION_DENIED when this process may not call it,
 * STATUS_WOULD_BLOCK when the target answers too many such requests at
 * once, STATUS_DEAD_OBJECT when it ended the connection without an answer,
 * STATUS_BAD_VALUE for an answer that breaks the protocol. */
binder_status_t AHwschedDescription_query(const char* instance, int32_t timeout_ms,
                                          AHwschedDescription** description);

/* NULL does nothing. */
void AHwschedDescription_free(AHwschedDescription* description);

/* The interface descriptor of the described class; valid while the
 * description is. */
const char* AHwschedDescription_getDescriptor(const AHwschedDescription* description);

/* Its methods in code order, *count of them; the array and everything it
 * points to are valid while the description is. Null (and *count 0) for a
 * null description. */
const AHwschedMethod* AHwschedDescription_getMethods(const AHwschedDescription* description,
                                                     size_t* count);

/* "int32", "byte[]", ...: the name of a type, or NULL for one that is not. */
const char* AHwschedDescription_typeName(int32_t type);

__END_DECLS
