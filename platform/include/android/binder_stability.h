/* Stability of binder objects: which partition's interfaces may talk to an
 * object. */
#pragma once

#include <sys/cdefs.h>

#include <android/binder_ibinder.h>

__BEGIN_DECLS

/* Marks a local binder as serving a stable vendor interface; safe from any
 * thread, done before the binder is handed out. Null is ignored. */
void AIBinder_markVintfStability(AIBinder* binder);

__END_DECLS
