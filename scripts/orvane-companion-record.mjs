// What the companion script stand-ins share: one JSON line per run with the script's name, its
// arguments and its environment, appended to $KELMORA_COMPANION_RECORD; then the exit chosen by
// $KELMORA_COMPANION_EXIT (a code, or a signal name the script sends itself).
import { appendFileSync } from 'node:fs';

export function recordAndExit(script) {
  const record = process.env.KELMORA_COMPANION_RECORD;
  const line = JSON.stringify({ script, argv: process.argv.slice(2), env: process.env, ppid: process.ppid });
  if (record) {
    appendFileSync(record, line + '\n');
  } else {
    process.stderr.write(`${script}: stand-in script; nothing is connected (set KELMORA_COMPANION_RECORD to record the run)\n`);
  }
  const exit = process.env.KELMORA_COMPANION_EXIT ?? '0';
  if (exit.startsWith('SIG')) {
    process.kill(process.pid, exit);
    setTimeout(() => process.exit(1), 5000);
    return;
  }
  process.exit(Number.parseInt(exit, 10) || 0);
}
