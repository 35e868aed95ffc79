// Whether the server answers: offline while it cannot be reached; epoch counts the times it came
// back, so a page can read its data again without a reload.
export const net = $state({ offline: false, epoch: 0 });
