// The sandbox a front end enters once start-up is over.
//
// By then (see EnterSandbox for the one part that comes earlier) the listeners are bound, the state
// (and every key) is read and the Extended ORPort cookie has been loaded: what is left is the data
// path, log rotation, state files rewritten in place (tickets), name resolution and TLS for the
// dialers, and threads the runtime starts later. The process sets no_new_privs, installs a
// seccomp-bpf allow-list of the system calls those need, and, where the kernel has Landlock, a rule
// set under which it may create, write, rename or remove files only beneath the folders it names
// (the state directory, the log file's folder) and may execute none. Reading stays open everywhere
// (CA files, resolv.conf, the cookie).
//
// A call outside the list fails with EPERM rather than killing the process,
// and the first refusal of each call is logged ("sandbox: refused system
// call execve (59)"). docs/sandbox.md lists what is allowed and why; it is
// the list a service manager's own system-call filter must allow as well.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <vector>

#include "core/error.h"

namespace vp::runtime {

struct SandboxPolicy {
  // Folders beneath which files may still be created, written, renamed and
  // removed. Empty ones are skipped.
  std::vector<std::string> writable_dirs;
};

// What was put in place, for the start-up log line.
struct SandboxStatus {
  bool seccomp = false;
  // 0 when the kernel has no Landlock (or it is disabled).
  int landlock_abi = 0;
};

// The Landlock half, as soon as the folders are known. Landlock binds the
// thread that asks and the threads it starts later; the few threads already
// running (the standard-input watcher) are each made to bind themselves
// with the same rule set. Sets no_new_privs. The ABI in force, or 0 where
// the kernel has no Landlock, which is not a failure.
Result<int> RestrictWrites(const SandboxPolicy& policy);

// The seccomp half, once start-up is over: binds every thread of the
// process, the running ones too. Refusals are reported on `report_on` (the
// main context). Fails, changing nothing but no_new_privs, where the
// platform has no seccomp.
Result<SandboxStatus> EnterSandbox(const boost::asio::any_io_executor& report_on);

// "seccomp", "seccomp, Landlock ABI 4": for the log.
std::string Describe(const SandboxStatus& status);

// For the tests: tries to create `path` and to execute /bin/true, and logs
// what each attempt got ("sandbox probe: open <path>: permission denied").
void ProbeSandbox(const std::string& path);

}  // namespace vp::runtime
