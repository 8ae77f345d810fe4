#pragma once
// A directory only its owner can enter, for records and sockets that must not be shared.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "error/result.hpp"

namespace kelmora::paths {

//! Makes sure `dir` is a directory of the current user that no one else can enter: creates it
//! with mode 0700 (missing parents with the default mode) when absent, refuses a symbolic link,
//! a non-directory or a directory owned by someone else, and takes group and other permissions
//! away from one of ours.
error::Status ensure_private_dir(const std::filesystem::path& dir);

//! Whether group `gid` holds this user alone: the user's own primary group with no members
//! listed (the group that a umask of 002 makes checkouts writable by).
bool group_of_this_user_alone(gid_t gid);

//! Whether the entry `info` describes is in this user's hands: owned by this user or by root,
//! and writable by nobody else (its group may write when that group is this user's alone).
bool changed_only_by_this_user(const struct stat& info);

}  // namespace kelmora::paths
