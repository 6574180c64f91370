// The connection page: asks the shell for a pending notice, then to connect.
// On success the shell navigates the window away, so there is no success view.
const FALLBACK_MESSAGE = "连接未完成，请重试。";
const SVG_NS = "http://www.w3.org/2000/svg";

function invoke(command, args) {
  if (typeof window.__velkInvoke !== "function") {
    return Promise.reject(new Error("no shell bridge"));
  }
  return window.__velkInvoke(command, args);
}

function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function spinner() {
  const svg = document.createElementNS(SVG_NS, "svg");
  const attributes = {
    class: "spinner",
    viewBox: "0 0 24 24",
    width: "24",
    height: "24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": "2",
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    role: "status",
    "aria-label": "加载中",
    "aria-busy": "true",
  };
  for (const [name, value] of Object.entries(attributes)) svg.setAttribute(name, value);
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", "M21 12a9 9 0 1 1-6.219-8.56");
  svg.append(path);
  return svg;
}

function render(main, message, retry) {
  if (message === null) {
    main.replaceChildren(spinner());
    return;
  }
  const button = element("button", { type: "button" }, ["重试"]);
  button.addEventListener("click", retry);
  main.replaceChildren(
    element("img", { class: "mascot", src: "/error-mascot.svg", width: "64", height: "64", alt: "" }),
    element("p", { role: "alert" }, [message]),
    button,
  );
}

function start() {
  const root = document.getElementById("root");
  if (!root) throw new Error("Missing cloud connection root.");
  const main = element("main");
  root.replaceChildren(main);

  const setMessage = (message) => render(main, message, connect);

  async function connect() {
    setMessage(null);
    try {
      const info = await invoke("cloud_connection_info", {});
      if (info && typeof info.error === "string" && info.error.length > 0) throw info.error;
      await invoke("connect_cloud", {});
      // Connected: the shell replaces this page; keep the spinner until then.
    } catch (failure) {
      setMessage(typeof failure === "string" && failure.length > 0 ? failure : FALLBACK_MESSAGE);
    }
  }

  connect();
}

start();
