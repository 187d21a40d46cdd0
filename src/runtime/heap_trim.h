// Giving the heap back after connections end.
//
// glibc keeps freed memory in its arenas (one per worker thread, in effect)
// and returns little of it by itself, so after a burst of busy tunnels a
// process would stay at its peak. Each worker watches itself: once
// connections on it have ended and it has been quiet for a moment, or it
// has relayed nothing for a second or so, it drops what it keeps for the
// next chunk (relay buffers, queue blocks) and the free pages of every
// arena go back to the system. The watch is a timer armed by the first
// busy moment after a quiet spell and gone once the worker has given back
// what it had: a process with nothing to do wakes for none of it.
#pragma once

#include <chrono>

namespace vp::runtime {

// How long a worker waits between looks at itself while it is being
// watched. A look that finds connections ended since the last trim and none
// since the previous look trims; so does one kTrimAtLeastEvery after the
// last trim while connections keep ending; a worker that has only relayed
// gives its caches back after kLooksPerIdleRelease quiet looks.
inline constexpr std::chrono::milliseconds kTrimLookEvery{200};
inline constexpr std::chrono::seconds kTrimAtLeastEvery{10};
inline constexpr int kLooksPerIdleRelease = 5;

// A connection handled on the calling thread has ended. Any thread; only a
// worker of a net::IoPool acts on it.
void NoteConnectionEnded();
// The calling worker has relayed a chunk (WorkerCache::NoteBusy) and will
// look at itself later. Any thread, as above.
void NoteWorkerBusy();

}  // namespace vp::runtime
