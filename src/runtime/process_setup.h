// What a program started by another (Tor, a service manager) sets up about
// its descriptors before anything else runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vp::runtime {

// A descriptor among 0, 1 and 2 that the process was started without would
// be handed to the first file or socket opened, and status lines or the stdin
// watcher would then hit that instead: each missing one is parked on the
// null device. Standard output is made binary (a status line ends in "\n"
// alone on every platform). Returns whether standard input was open.
bool GuardStandardDescriptors();

// A write to a pipe or socket whose reader is gone must fail with EPIPE,
// not kill the process.
void IgnoreBrokenPipes();

// The soft limit on open descriptors; nullopt when there is none (or the
// system has no such limit, as Windows).
std::optional<uint64_t> DescriptorLimit();

// Raises the soft descriptor limit to the hard one, logging the outcome
// under `exec_name`.
void RaiseDescriptorLimit(const std::string& exec_name);

}  // namespace vp::runtime
