// The small interfaces that the example service and the example watcher
// share, beside ISchedAidlInterface: they show a callback object passed in
// a parcel, and death recipients on both sides. Written with the platform's
// C calls, as any interface of one's own can be.
//
//   example.INotifier (the service's object, registered as INSTANCE/notifier)
//     kSubscribe   two-way  (binder listener) -> ()
//                  keeps the listener and calls it on every sched_msg, until
//                  the listener's process is gone
//
//   example.ISchedListener (the watcher's object, passed in kSubscribe)
//     kNotify      one-way  (int32 kind, string text, int32 value)
#pragma once

#include <android/binder_ibinder.h>

#include <string>

namespace example {

inline constexpr char kNotifierDescriptor[] = "example.INotifier";
inline constexpr char kListenerDescriptor[] = "example.ISchedListener";

inline constexpr transaction_code_t kSubscribe = FIRST_CALL_TRANSACTION;
inline constexpr transaction_code_t kNotify = FIRST_CALL_TRANSACTION;

// Where the service registers its notifier, beside the Sched instance.
inline std::string notifierInstance(const std::string& schedInstance) { return schedInstance + "/notifier"; }

}  // namespace example
