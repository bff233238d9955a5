// Runs commands in rotation (a, b, c, a, b, c, …) so that drift in the
// machine's speed falls on all of them alike, and reports median wall times.
// Usage: node bench/interleaved.mjs ROUNDS 'name=command' …
import { spawnSync } from 'node:child_process';

const [rounds, ...specs] = process.argv.slice(2);
const commands = specs.map((s) => { const i = s.indexOf('='); return { name: s.slice(0, i), argv: s.slice(i + 1).split(' ') }; });
const times = commands.map(() => []);
for (let r = 0; r < Number(rounds); r++) {
  commands.forEach((c, i) => {
    const start = process.hrtime.bigint();
    const res = spawnSync(c.argv[0], c.argv.slice(1), { stdio: 'ignore' });
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (res.status !== 0) throw new Error(`${c.name} exited with ${res.status}`);
    if (r > 0) times[i].push(ms);
  });
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
commands.forEach((c, i) => console.log(`${c.name.padEnd(22)} median ${median(times[i]).toFixed(2)} ms over ${times[i].length} runs (interleaved)`));
