// The cloud web app's entry. Each module in features/ exports
//   mount(section, ctx)
// where section is an element of its own and ctx holds:
//   invoke(command, args)  the shell's command bridge (rejects outside the shell)
//   report(object)         POSTs an observation to cloud-sim for the tests
//   base                   the deployment URL with a trailing "/"
const base = new URL('../', import.meta.url).href;

function invoke(command, args = {}) {
  if (typeof window.__velkInvoke !== 'function') {
    return Promise.reject('no shell bridge');
  }
  return window.__velkInvoke(command, args);
}

async function report(object) {
  await fetch(new URL('api/sim/report', base), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ page: location.pathname, ...object }),
  });
}

async function start() {
  const root = document.getElementById('features');
  const names = await (await fetch(new URL('app/features.json', base))).json();
  const ctx = { invoke, report, base };
  for (const name of names) {
    const section = document.createElement('section');
    section.dataset.feature = name.replace(/\.js$/, '');
    root.appendChild(section);
    try {
      const mod = await import(`./features/${name}`);
      await mod.mount(section, ctx);
    } catch (err) {
      section.textContent = `${name}: ${err}`;
    }
  }
}

start();
