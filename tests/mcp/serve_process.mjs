// `skav serve --port 0` on a vault: its address once the start line names
// the port, and a stop that waits for the process to end.
import { spawn } from 'node:child_process';

export async function startServe(skav, vault) {
  const child = spawn(skav, ['serve', '--port', '0', '--dir', vault], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    const seen = (d) => {
      out += d;
      const m = out.match(/skav serve {2}→ {2}http:\/\/localhost:(\d+)/);
      if (m) resolve(Number(m[1]));
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.once('exit', () => reject(new Error(`skav serve ended early: ${out}`)));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); }) };
}
