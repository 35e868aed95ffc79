// Whether the server answers: offline while it cannot be reached; epoch counts the times it came
// back, so a page can read its data again without a reload.
export const net = $state({ offline: false, epoch: 0 });

// Calls fn each time the server comes back after being away, for as long as the component that
// called it (while it was being set up) lives.
export function onReconnect(fn: () => void): void {
  let seen = net.epoch;
  $effect(() => {
    if (net.epoch === seen) return;
    seen = net.epoch;
    fn();
  });
}
