#!/usr/bin/env node
// Stand-in for the remote companion's host-provider script, installed beside the executable.
// It does not reach the companion service: it records its subcommand, arguments and
// environment (see orvane-companion-record.mjs) and exits.
import { recordAndExit } from './orvane-companion-record.mjs';

recordAndExit('orvane-host-provider');
