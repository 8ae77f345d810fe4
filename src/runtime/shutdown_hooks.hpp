#pragma once
// Clean-up that the service's orderly stop runs once, after its workers have ended: modules that
// own outside resources (shared memory, child tools, temporary files) register here instead of
// installing signal handlers of their own.
#include <functional>
#include <string>

namespace kelmora::runtime {

//! Adds `hook` under `name` (for the log); a hook added twice under one name replaces the first.
void add_shutdown_hook(std::string name, std::function<void()> hook);
//! Removes the hook named `name`, if any.
void remove_shutdown_hook(const std::string& name);
//! Runs every hook once, newest first, and forgets them; a hook that throws is skipped. A run
//! while another is under way takes the hooks that one has not yet begun.
void run_shutdown_hooks();

}  // namespace kelmora::runtime
