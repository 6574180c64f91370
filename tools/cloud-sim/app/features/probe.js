// Test probe: with "?probe=<command>" in the page URL the app calls that shell
// command with an empty argument object and reports the outcome:
//   {probe, ok: true, value} or {probe, ok: false, error}
export async function mount(section, { invoke, report }) {
  const command = new URLSearchParams(location.search).get('probe');
  if (!command) return;
  let outcome;
  try {
    outcome = { probe: command, ok: true, value: await invoke(command, {}) };
  } catch (err) {
    outcome = { probe: command, ok: false, error: typeof err === 'string' ? err : String(err && err.message || err) };
  }
  section.textContent = JSON.stringify(outcome);
  await report(outcome);
}
