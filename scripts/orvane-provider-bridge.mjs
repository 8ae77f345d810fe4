#!/usr/bin/env node
// Stand-in for the remote companion's bridge script, installed beside the executable. It does
// not reach the companion service: it records what it was started with and exits.
//   KELMORA_COMPANION_RECORD  file to which one JSON line {script, argv, env} is appended
//   KELMORA_COMPANION_EXIT    exit code to end with (default 0), or a signal name (SIGTERM, ...)
import { recordAndExit } from './orvane-companion-record.mjs';

recordAndExit('orvane-provider-bridge');
