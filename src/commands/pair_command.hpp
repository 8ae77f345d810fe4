#pragma once
// `kelmora pair`: the user's LaunchAgent service made ready for the companion app, and its
// addresses, pairing code, QR code and deep link.
#include <string>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! Writes "kelmora pair: {message}" on standard error.
void print_pair_progress(std::string message);

//! Installs or reuses the LaunchAgent service, waits for its health and prints the pairing
//! text (or JSON with `--json`).
error::Status pair_global_service(cli::commands::Pair options);

}  // namespace kelmora::commands
