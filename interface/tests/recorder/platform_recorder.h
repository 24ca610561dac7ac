/*
 * A test library that stands in front of the platform library and records
 * the calls the interface library makes for its binder class and its stub's
 * binder objects, forwarding each to the platform.
 *
 * It interposes because it comes before libbinder_ndk.so in the process's
 * symbol search order: link it into an executable ahead of the platform (or
 * preload it). With HWSCHED_RECORDER_FAIL_CLASS_DEFINE=1 in the environment,
 * AIBinder_Class_define is recorded and answered with null instead.
 * hwsched_recorder_fail_next() makes the next call of one of the reply
 * writes (AParcel_writeStatusHeader, AParcel_writeString,
 * AParcel_writeInt32) fail with a given status without reaching the platform.
 *
 * Recorded lines:
 *   define <descriptor> hash=<text of ISchedAidlInterface::hash, or "unset"> -> class|null
 *   setOnDump
 *   setHandleShellCommand
 *   new B<n>              a binder made with AIBinder_new (n numbers binders)
 *   markVintf B<n>
 *   weakNew W<n> B<n>     a weak reference made with AIBinder_Weak_new
 *   weakDelete W<n>|null
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <string>
#include <vector>

/* The recorded lines, in call order. Thread-safe. */
std::vector<std::string> hwsched_recorder_lines();
void hwsched_recorder_clear();
/* Clears the lines and numbers objects from 1 again. */
void hwsched_recorder_reset();
/* call: "AParcel_writeStatusHeader", "AParcel_writeString" or
 * "AParcel_writeInt32". One failure, then calls pass again; "" disarms. */
void hwsched_recorder_fail_next(const std::string& call, binder_status_t status);
/* The transaction callback that the interface library gave the platform
 * with its class, so that a test can call it as the platform would, with
 * binders and parcels of its choosing. */
AIBinder_Class_onTransact hwsched_recorder_transaction_callback();
/* The shell-command callback that the interface library gave the platform. */
AIBinder_handleShellCommand hwsched_recorder_shell_command();
