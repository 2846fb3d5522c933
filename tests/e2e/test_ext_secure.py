"""A secure session end to end: the user sets up the Secure Area, locks it and unlocks it with the
password; a file is staged, sealed by the application and uploaded into a Secure Area folder of the
stand-in; the main window opens it in a secure session for an extension, whose page reads it and saves
a new content through its handle; the stored file then holds that content sealed (opened again in a
new session), and a lock of the Secure Area ends the page's session. A file of several read pieces
reaches the page whole, a frame that goes away in the middle of one leaves the session readable, and a
save that lands between two pieces of a read fails that read."""

import base64
import unittest

from velorn_e2e import Instance
from velorn_e2e.ext_page import ExtPage, ext_signing_env, install_extension
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-secure"
TOKEN = "tok-e2e-secure"
USER = 54
FOLDER = 7
PASSWORD = "doğru at pil zımba 42"

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Secure", "apiVersion": 1,
    "description": {"tr": "Güvenli"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
}

# The page calls what it is asked and reports the outcome under the request's tag.
APP_JS = """
window.addEventListener("message", async (e) => {
  if (!e.data || e.data.type !== "e2e-request") return;
  const { tag, method, args } = e.data;
  let value;
  try { value = { ok: await velorn.call(method, args) }; } catch (err) { value = { code: err.code, message: err.message }; }
  window.parent.postMessage({ type: "e2e-secure", name: tag, value }, "*");
});
// A large read's pieces pass as window messages from the shell page: the first one is reported.
let pieces = 0;
window.addEventListener("message", (e) => {
  if (e.source !== window.parent || !e.data || e.data.t !== "piece") return;
  if (++pieces === 1) window.parent.postMessage({ type: "e2e-secure", name: "first-piece", value: e.data.id }, "*");
});
window.parent.postMessage({ type: "e2e-secure", name: "ready", value: true }, "*");
"""
INDEX = '<!doctype html><html><body><p>secure</p><script src="app.js"></script></body></html>'


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class SecureCase(E2ECase):
    """One instance with the extension; each case signs in, sets the Secure Area up and uploads its files."""

    @classmethod
    def start_instances(cls):
        cls.app = Instance("secure", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()

    def unlock_secure_area(self):
        app = self.app
        self.assertIsNone(app.invoke("secure_init", {"api": self.service.base_url}))
        setup = app.invoke("secure_prepare_setup", {"password": PASSWORD, "remember": False})
        self.assertIsNone(app.invoke("secure_commit_setup"))
        app.invoke("secure_lock")
        self.assertFalse(app.invoke("secure_info")["unlocked"])
        wrong = app.invoke_error("secure_unlock_password", {
            "kdf": setup["kdf"], "wrappedMasterPassword": setup["wrappedMasterPassword"], "password": "yanlış"})
        self.assertIsInstance(wrong, str)
        self.assertFalse(app.invoke("secure_info")["unlocked"])
        app.invoke("secure_unlock_password", {"kdf": setup["kdf"], "wrappedMasterPassword": setup["wrappedMasterPassword"],
                                              "password": PASSWORD})
        self.assertTrue(app.invoke("secure_info")["unlocked"])

    def upload_sealed(self, plain: bytes, name: str):
        """Stages `plain`, has the application seal it and uploads it into the folder: the stored id."""
        app = self.app
        app.invoke("upload_open", {"id": "e2e-secure-1"})
        step = 3 << 20
        for at in range(0, len(plain), step):
            app.invoke("upload_chunk_b64", {"id": "e2e-secure-1", "data": b64(plain[at:at + step])})
        oid = app.invoke("secure_new_oid")
        sealed = app.invoke("secure_encrypt_staged", {"id": "e2e-secure-1", "contentType": "text/plain", "oid": oid})
        app.invoke("upload_send", {"args": {
            "id": "e2e-secure-1", "url": f"{self.service.base_url}/storage/upload?folderId={FOLDER}",
            "fileName": name, "mime": "text/plain",
            "headers": [["Authorization", f"Bearer {TOKEN}"], ["X-Vl-Encrypted", "1"],
                        ["X-Vl-Wrapped-Key", sealed["wrappedKey"]], ["X-Vl-Enc-Meta", sealed["encMeta"]],
                        ["X-Vl-Enc-Oid", sealed["oid"]]]}})
        uploads = self.service.control("GET", "/__test/secure/uploads")
        self.assertEqual(len(uploads), 1, uploads)
        stored = uploads[0]
        # What reached the service is sealed: the plain text is nowhere in it.
        self.assertNotIn(plain, base64.b64decode(stored["body"]))
        return stored["fileId"]

    def open_args(self, file_id, name):
        stored = self.service.control("GET", f"/__test/secure/file?id={file_id}")
        headers = stored["headers"]
        return {"extId": EXT_ID, "fileId": file_id, "name": name, "mode": "readwrite",
                "version": stored["version"], "encMeta": headers["x-vl-enc-meta"],
                "wrappedKey": headers["x-vl-wrapped-key"], "encOid": headers["x-vl-enc-oid"],
                "folderId": FOLDER, "contentType": "text/plain", "contribution": "e2e", "namesEncrypted": False}

    def open_page(self):
        install_extension(self.app, self.service, MANIFEST, {"index.html": INDEX, "app.js": APP_JS}, token=TOKEN,
                          user=USER)
        self.page = ExtPage(self.app, "e2e-secure")
        # As the main window shows a Secure Area file in the extension's page.
        self.assertIs(self.page.open(EXT_ID, secure=True), True)

    def page_call(self, method, args, tag):
        return self.page.call(method, args, tag)


class ExtSecure(SecureCase):
    def test_a_page_reads_and_saves_a_sealed_file_until_the_area_locks(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.unlock_secure_area()
        plain = "Gizli not: çalışma planı\n".encode() * 200
        file_id = self.upload_sealed(plain, "plan.txt")
        self.open_page()

        opened = self.app.invoke("secure_session_open", {"token": TOKEN, "args": self.open_args(file_id, "plan.txt")})
        handle = opened["handle"]
        self.assertTrue(handle.startswith("vls_"), opened)
        read = self.page_call("server", {"method": "GET", "path": f"handles/{handle}"}, "read")
        self.assertIn("ok", read, read)
        self.assertEqual(read["ok"]["status"], 200, read)
        self.assertEqual(base64.b64decode(read["ok"]["bodyBase64"]), plain)

        new = "Yeni içerik, güvenli kaldı.\n".encode()
        saved = self.page_call("server", {"method": "PUT", "path": f"handles/{handle}?ifVersion=1",
                                          "bodyBase64": b64(new), "contentType": "text/plain"}, "save")
        self.assertEqual(saved["ok"]["status"], 200, saved)
        stored = self.service.control("GET", f"/__test/secure/file?id={file_id}")
        self.assertEqual(stored["version"], 2)
        self.assertNotIn(new, base64.b64decode(stored["base64"]))

        # A new session of the stored file reads what the page saved.
        self.app.invoke("secure_session_close")
        again = self.app.invoke("secure_session_open", {"token": TOKEN, "args": self.open_args(file_id, "plan.txt")})
        reread = self.page_call("server", {"method": "GET", "path": f"handles/{again['handle']}"}, "reread")
        self.assertEqual(base64.b64decode(reread["ok"]["bodyBase64"]), new)

        # The Secure Area locks: the session ends and the page's next call says so.
        self.app.invoke("secure_lock")
        locked = self.page_call("server", {"method": "GET", "path": f"handles/{again['handle']}"}, "locked")
        self.assertEqual(locked, {"code": "secure_locked", "message": "Güvenli Alan kilitlendi; oturum kapandı"})


class ExtSecureLargeRead(SecureCase):
    def test_a_file_of_several_pieces_reaches_the_page_whole_and_a_frame_gone_midway_ends_only_its_read(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.unlock_secure_area()
        # Two whole read pieces and one byte more, each piece different.
        plain = b"".join(bytes([i % 251]) * 4096 for i in range(1536)) + b"!"
        file_id = self.upload_sealed(plain, "big.bin")
        self.open_page()
        opened = self.app.invoke("secure_session_open", {"token": TOKEN, "args": self.open_args(file_id, "big.bin")})
        path = f"handles/{opened['handle']}"

        read = self.page_call("server", {"method": "GET", "path": path}, "read")
        self.assertEqual(set(read), {"ok"}, {k: str(v)[:200] for k, v in read.items()})
        self.assertEqual(read["ok"]["status"], 200)
        self.assertEqual(read["ok"]["contentType"], "text/plain")
        self.assertEqual(set(read["ok"]), {"status", "contentType", "bodyBase64"})
        self.assertEqual(base64.b64decode(read["ok"]["bodyBase64"]), plain)

        # The frame goes away once its next read's first piece has come.
        self.page.request("server", {"method": "GET", "path": path}, "cut")
        self.page.reported("first-piece")
        self.app.driver.execute_script("window.__e2eFrame.remove();")
        # A new page of the extension reads the same handle whole.
        self.assertIs(self.page.open(EXT_ID, secure=True), True)
        again = self.page_call("server", {"method": "GET", "path": path}, "again")
        self.assertEqual(set(again), {"ok"}, {k: str(v)[:200] for k, v in again.items()})
        self.assertEqual(base64.b64decode(again["ok"]["bodyBase64"]), plain)


class ExtSecureReadChanged(SecureCase):
    def hold_piece(self, index):
        """The shell page's ask for piece `index` of a read waits until `release_piece` (the asks go out
        one piece ahead of what the frame was given, so with index 1 held the frame has had piece 0)."""
        self.app.driver.execute_script("""
            const index = arguments[0];
            const real = window.velorn;
            let release;
            const gate = new Promise((resolve) => { release = resolve; });
            window.__e2eHold = { real, release, held: 0 };
            window.velorn = Object.freeze(Object.assign({}, real, {
              invoke(command, args) {
                if (command !== "secure_session_read_piece" || !args || args.index !== index) return real.invoke(command, args);
                window.__e2eHold.held++;
                return gate.then(() => real.invoke(command, args));
              },
            }));
        """, index)

    def release_piece(self):
        """Lets the held ask go, and the shell page's bridge is its own again; the number of asks held."""
        return self.app.driver.execute_script("""
            const hold = window.__e2eHold;
            window.velorn = hold.real;
            hold.release();
            return hold.held;
        """)

    def test_a_save_between_two_pieces_of_a_read_fails_that_read_and_the_next_read_gets_what_was_saved(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.unlock_secure_area()
        # Three pieces; the saved content is as long, so that a read that went on across the save would
        # join pieces of both into a text of the right size.
        plain = b"".join(bytes([i % 251]) * 4096 for i in range(1536)) + b"!"
        saved = b"".join(bytes([(i * 7 + 3) % 253]) * 4096 for i in range(1536)) + b"?"
        self.assertEqual(len(plain), len(saved))
        file_id = self.upload_sealed(plain, "big.bin")
        self.open_page()
        opened = self.app.invoke("secure_session_open", {"token": TOKEN, "args": self.open_args(file_id, "big.bin")})
        path = f"handles/{opened['handle']}"

        self.hold_piece(1)
        self.page.request("server", {"method": "GET", "path": path}, "read")
        self.page.reported("first-piece")
        save = self.page_call("server", {"method": "PUT", "path": f"{path}?ifVersion=1", "bodyBase64": b64(saved),
                                         "contentType": "text/plain"}, "save")
        self.assertEqual(set(save), {"ok"}, save)
        self.assertEqual(save["ok"]["status"], 200)
        self.assertEqual(self.release_piece(), 1)
        read = self.page.reported("read")
        self.assertEqual(read, {"code": "read_changed", "message": "Dosya okunurken değişti; baştan okuyun"},
                         {k: str(v)[:200] for k, v in read.items()})

        # Read again from the start, the handle gives what was saved, whole.
        again = self.page_call("server", {"method": "GET", "path": path}, "again")
        self.assertEqual(set(again), {"ok"}, {k: str(v)[:200] for k, v in again.items()})
        self.assertEqual(again["ok"]["status"], 200)
        self.assertEqual(base64.b64decode(again["ok"]["bodyBase64"]), saved)


if __name__ == "__main__":
    unittest.main()
