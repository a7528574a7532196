// Clang's thread-safety annotations, checked by the `tsa` preset (clang, -Wthread-safety
// -Werror). Other compilers see nothing.
//
//   util::Mutex mu;
//   int n GUARDED_BY(mu);            // read or written only while mu is held
//   void bump() REQUIRES(mu);        // callers hold mu
//   { util::MutexLock l(mu); n++; }  // scoped acquisition
//
// A capability need not be a mutex: the write lock of the write path (db/protocol_internal.h)
// is one, so that the functions only its holder may run say so and the compiler checks it.
#pragma once

#if defined(__clang__)
#define LEVELDB_TSA(x) __attribute__((x))
#else
#define LEVELDB_TSA(x)
#endif

#define CAPABILITY(x) LEVELDB_TSA(capability(x))
#define SCOPED_CAPABILITY LEVELDB_TSA(scoped_lockable)
#define GUARDED_BY(x) LEVELDB_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) LEVELDB_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LEVELDB_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LEVELDB_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LEVELDB_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LEVELDB_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LEVELDB_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LEVELDB_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LEVELDB_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LEVELDB_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LEVELDB_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LEVELDB_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LEVELDB_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) LEVELDB_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LEVELDB_TSA(no_thread_safety_analysis)
