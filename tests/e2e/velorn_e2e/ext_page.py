"""An extension installed from the stand-in and its page open in a frame of the main window, with a
page script that answers requests posted to it (`{type: "e2e-request", method, args, tag}`) by posting
`{type: REPORT, name, value}` back to the shell page, where each value is kept under its name.

    install_extension(app, service, manifest, {"app.js": ..., "index.html": ...}, token=, user=, grants=)
    page = ExtPage(app, "e2e-hw")
    page.open(ext_id)                    # waits for the page's "ready" report
    page.call("serial.open", args, "open")
"""

import json


def ext_signing_env(service) -> dict:
    """The environment that has an instance trust the stand-in's extension signing key."""
    key = service.control("GET", "/__test/ext/key")
    return {"VELORN_EXT_SIGNING_KEY_ID": key["keyId"], "VELORN_EXT_SIGNING_KEY": key["publicKey"]}


def install_extension(app, service, manifest: dict, files: dict, token: str, user: int, grants: dict = None,
                      release_permissions=None):
    """Publishes the package at the stand-in, installs it for the user and opens the session."""
    service.add_users({"token": token, "userId": user})
    package = {"id": manifest["id"], "version": manifest["version"],
               "files": dict(files, **{"velorn.json": json.dumps(manifest), "icon.svg": "<svg/>"})}
    if release_permissions:
        package["release"] = {"permissions": list(release_permissions)}
    service.control("POST", "/__test/ext/packages", package)
    install = {"id": manifest["id"], "version": manifest["version"]}
    if grants:
        install["grants"] = grants
    service.control("POST", "/__test/ext/state", {"installs": [install], "blocklist": {"items": []}})
    assert app.invoke("ext_session", {"token": token, "api": service.base_url, "userId": user}) is None
    app.invoke("ext_refresh")


class ExtPage:
    def __init__(self, app, report: str):
        self.app = app
        self.report = report

    def open(self, ext_id: str, secure: bool = False, timeout: float = 60):
        """Opens the page in a frame (`secure`: as the main window shows a Secure Area file in it)."""
        self.app.driver.set_script_timeout(timeout)
        return self.app.driver.execute_async_script("""
            const [extId, report, secure, done] = arguments;
            window.__e2ePage = {};
            window.addEventListener("message", (e) => {
              if (!e.data || e.data.type !== report) return;
              window.__e2ePage[e.data.name] = e.data.value;
              if (e.data.name === "ready") done(true);
            });
            velornExt.open(document.getElementById("main-content"), extId, "index.html", "page", null, secure)
              .then((f) => { window.__e2eFrame = f; }, (e) => done(String(e)));
        """, ext_id, self.report, secure)

    def request(self, method, args, tag):
        self.app.driver.execute_script("""
            window.__e2eFrame.contentWindow.postMessage({ type: "e2e-request", method: arguments[0],
                                                          args: arguments[1], tag: arguments[2] }, "*");
        """, method, args, tag)

    def reported(self, name, until=None):
        """What the page reported under `name`, once it has (and equals `until` when given)."""
        return self.app.driver.execute_async_script("""
            const [name, until, done] = arguments;
            const look = () => {
              const r = window.__e2ePage[name];
              if (r !== undefined && (until === null || r === until)) done(r); else setTimeout(look, 20);
            };
            look();
        """, name, until)

    def call(self, method, args, tag):
        self.request(method, args, tag)
        return self.reported(tag)
