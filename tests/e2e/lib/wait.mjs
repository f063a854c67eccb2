// Waiting in tests: every wait is bounded in time.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls pred (which may be async) until it gives a truthy value and returns
// that value; after ms it fails, naming what it waited for.
export async function until(pred, what, ms = 10000) {
  const start = Date.now();
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}
