// Caches that a thread keeps for its next busy moment.
//
// Workers keep a few buffers and blocks of each kind (relay chunks, queue
// blocks, transport write buffers) so that a busy connection does not go to
// the allocator for every chunk. Each such cache registers once how to
// empty the calling thread's share; the owner of the threads empties them,
// on each thread, once that thread has gone quiet or connections have ended,
// so that neither a quiet process nor one after a burst keeps them.
#pragma once

#include <cstdint>

namespace vp {

using ThreadCacheRelease = void (*)();

// Any thread, once per cache (a function-local static is the usual place).
// Holds up to 16 caches; more is a programming error and aborts.
void RegisterThreadCache(ThreadCacheRelease release);

// Empties the calling thread's share of every registered cache.
void ReleaseThreadCaches();

// A thread notes each busy moment (a chunk relayed); the count tells its
// owner whether the thread has been quiet since it last looked.
void NoteThreadBusy();
uint64_t ThreadBusyCount();

}  // namespace vp
