// A tiny client-side router: every path is served index.html, and the script picks the view.
(function () {
  const app = document.getElementById("app");

  function show(route, html) {
    app.dataset.route = route;
    app.dataset.state = "ready";
    app.innerHTML = html;
  }

  async function status() {
    show("status", "<h1>API status</h1><p>Asking the API&hellip;</p>");
    app.dataset.state = "loading";
    try {
      const response = await fetch("/api/v1/status", { headers: { Accept: "application/json" } });
      const text = await response.text();
      app.innerHTML = "<h1>API status</h1><p id=\"api-status\"></p><pre id=\"api-body\"></pre>";
      document.getElementById("api-status").textContent = "HTTP " + response.status;
      document.getElementById("api-body").textContent = text;
      app.dataset.state = response.ok ? "ready" : "error";
    } catch (err) {
      app.innerHTML = "<h1>API status</h1><p class=\"error\" id=\"api-status\"></p>";
      document.getElementById("api-status").textContent = String(err);
      app.dataset.state = "error";
    }
  }

  function route(path) {
    const users = path.match(/^\/settings\/users(?:\/(\d+))?\/?$/);
    if (path === "/" || path === "/index.html") return show("overview", "<h1>Overview</h1><p>Welcome.</p>");
    if (users) {
      const id = users[1];
      return show(id ? "user" : "users", id ? "<h1>User " + id + "</h1>" : "<h1>Users</h1>");
    }
    if (path === "/status") return status();
    return show("not-found", "<h1>Not found</h1><p>No view for this address.</p>");
  }

  document.addEventListener("click", (event) => {
    const link = event.target.closest("a");
    if (!link || link.origin !== location.origin) return;
    event.preventDefault();
    history.pushState(null, "", link.pathname);
    route(link.pathname);
  });
  window.addEventListener("popstate", () => route(location.pathname));
  route(location.pathname);
})();
